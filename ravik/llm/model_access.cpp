#include "ravik/llm/model_access.h"

#include "ravik/configuration.h"
#include "ravik/llm/credential_vault.h"

namespace ravik::llm {

const client::ModelLibrary& model_library() {
  static const client::ModelLibrary library(
      client::ClientSettings::from_environment(configuration().get("WORKSPACE_ROOT").get<std::string>()),
      [](const std::string& model_id) { return credential_vault().get_key(model_id).has_value(); });
  return library;
}

}  // namespace ravik::llm
