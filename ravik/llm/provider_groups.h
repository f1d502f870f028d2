#pragma once
// Models grouped by the provider the credential vault derives from their identifiers.

#include <string>
#include <utility>
#include <vector>

#include "ravik/llm/client/model.h"

namespace ravik::llm {

// Providers in the order of their first model; each provider's models in list order.
using ProviderGroups = std::vector<std::pair<std::string, std::vector<const client::Model*>>>;

ProviderGroups group_by_provider(const std::vector<client::Model>& models);

}  // namespace ravik::llm
