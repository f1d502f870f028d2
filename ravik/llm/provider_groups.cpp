#include "ravik/llm/provider_groups.h"

#include <algorithm>

#include "ravik/llm/credential_vault.h"

namespace ravik::llm {

ProviderGroups group_by_provider(const std::vector<client::Model>& models) {
  ProviderGroups groups;
  for (const client::Model& model : models) {
    const std::string provider = CredentialVault::provider_from_model(model.model_id());
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == provider; });
    if (group == groups.end()) group = groups.insert(groups.end(), {provider, {}});
    group->second.push_back(&model);
  }
  return groups;
}

}  // namespace ravik::llm
