/*
 * Sorts models into per-provider groups in one pass; the groups point into the caller's vector,
 * which must outlive them and not reallocate.
 */
#include "ravik/llm/provider_groups.h"

#include <unordered_map>

#include "ravik/llm/credential_vault.h"

namespace ravik::llm {

ProviderGroups group_by_provider(const std::vector<client::Model>& models) {
  ProviderGroups groups;
  std::unordered_map<std::string, std::size_t> group_of;  // provider -> its place in groups
  for (const client::Model& model : models) {
    const std::string provider = CredentialVault::provider_from_model(model.model_id());
    // For a known provider emplace changes nothing and returns its existing index.
    const auto [place, is_new] = group_of.emplace(provider, groups.size());
    if (is_new) groups.emplace_back(provider, std::vector<const client::Model*>{});
    groups[place->second].second.push_back(&model);
  }
  return groups;
}

}  // namespace ravik::llm
