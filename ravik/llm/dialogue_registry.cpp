/*
 * Keeps conversations in a vector of identifier and pointer pairs, in starting order. Lookup and
 * deletion scan it linearly by exact identifier.
 */
#include "ravik/llm/dialogue_registry.h"

#include "ravik/base/ids.h"

namespace ravik::llm {

std::string DialogueRegistry::start_conversation(ConversationPtr _conversation) {
  std::string conversation_id = ids::uuid4();
  // The identifier is copied into the entry because it is still returned below, while the pointer
  // is moved.
  conversations_.emplace_back(conversation_id, std::move(_conversation));
  return conversation_id;
}

DialogueRegistry::ConversationPtr DialogueRegistry::get_conversation(
    const std::string& conversation_id) const {
  for (const auto& [id, conversation] : conversations_) {
    if (id == conversation_id) return conversation;
  }
  return nullptr;
}

void DialogueRegistry::delete_conversation(const std::string& conversation_id) {
  // Drops the registry's reference alone; a caller still holding the shared pointer keeps the
  // conversation alive.
  std::erase_if(conversations_, [&](const auto& entry) { return entry.first == conversation_id; });
}

std::vector<std::string> DialogueRegistry::list_conversations() const {
  std::vector<std::string> ids;
  ids.reserve(conversations_.size());
  for (const auto& entry : conversations_) ids.push_back(entry.first);
  return ids;
}

}  // namespace ravik::llm
