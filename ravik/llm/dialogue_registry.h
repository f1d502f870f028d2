#pragma once
// The open conversations of this run, each filed under an identifier the registry draws, so a
// later prompt can continue a conversation by naming it. Nothing is persisted.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ravik::llm {

namespace client {
class Conversation;
}

class DialogueRegistry {
 public:
  using ConversationPtr = std::shared_ptr<client::Conversation>;

  // Files the conversation under a new random UUID (version 4) and returns that identifier.
  std::string start_conversation(ConversationPtr _conversation);
  // The conversation filed under exactly this identifier, or null.
  ConversationPtr get_conversation(const std::string& conversation_id) const;
  // Forgets the identifier; an unknown one is ignored.
  void delete_conversation(const std::string& conversation_id);
  // The registered identifiers in the order their conversations were started.
  std::vector<std::string> list_conversations() const;

 private:
  std::vector<std::pair<std::string, ConversationPtr>> conversations_;
};

}  // namespace ravik::llm
