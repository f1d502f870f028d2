/*
 * Checks that a DialogueRegistry files conversations under new identifiers and finds the same
 * objects again. start_conversation returns the identifier that get_conversation and
 * delete_conversation take, and list_conversations gives the identifiers in the order of filing.
 * An unknown identifier yields a null pointer on lookup and is ignored on deletion.
 */
#include "ravik/llm/dialogue_registry.h"

#include <gtest/gtest.h>

#include "ravik/base/regex.h"
#include "ravik/base/text.h"
#include "ravik/llm/client/model.h"

namespace ravik::llm {
namespace {

// The tests only compare pointers and send no message, so nothing has to answer at this address.
std::shared_ptr<client::Conversation> new_conversation(const std::string& model_id) {
  client::ModelEntry entry;
  entry.model_id = model_id;
  entry.protocol = client::Protocol::OllamaChat;
  entry.base_url = "http://127.0.0.1:1";
  return std::make_shared<client::Conversation>(
      client::Model(std::move(entry), std::nullopt, std::make_shared<client::ModelServers>()));
}

TEST(DialogueRegistry, StartsEmpty) {
  DialogueRegistry registry;
  EXPECT_TRUE(registry.list_conversations().empty());
  EXPECT_EQ(registry.get_conversation("anything"), nullptr);
}

TEST(DialogueRegistry, FilesConversationsUnderFreshVersion4Identifiers) {
  DialogueRegistry registry;
  const auto first = new_conversation("a");
  const auto second = new_conversation("b");
  const std::string first_id = registry.start_conversation(first);
  const std::string second_id = registry.start_conversation(second);

  // The 4 that opens the third group is the version, and 8, 9, a or b in the fourth is the
  // variant.
  const Regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(uuid4.full_match(first_id)) << first_id;
  EXPECT_TRUE(uuid4.full_match(second_id)) << second_id;
  EXPECT_NE(first_id, second_id);
  EXPECT_EQ(registry.list_conversations(), (std::vector<std::string>{first_id, second_id}));
  EXPECT_EQ(registry.get_conversation(first_id), first);
  EXPECT_EQ(registry.get_conversation(second_id), second);
  EXPECT_EQ(registry.get_conversation(text::upper(first_id)), nullptr);
}

TEST(DialogueRegistry, DeletingKeepsTheOthersInOrder) {
  DialogueRegistry registry;
  const auto shared = new_conversation("a");
  const std::string one = registry.start_conversation(shared);
  const std::string two = registry.start_conversation(new_conversation("b"));
  const std::string three = registry.start_conversation(shared);

  auto listed = registry.list_conversations();
  registry.delete_conversation(two);
  // Deleting the same identifier twice, or one never issued, must change nothing.
  registry.delete_conversation(two);
  registry.delete_conversation("never-registered");

  EXPECT_EQ(listed.size(), 3u) << "a returned list does not follow later changes";
  EXPECT_EQ(registry.list_conversations(), (std::vector<std::string>{one, three}));
  EXPECT_EQ(registry.get_conversation(two), nullptr);
  // Entries belong to identifiers, not objects: removing the first leaves the shared conversation
  // reachable under the third.
  registry.delete_conversation(one);
  EXPECT_EQ(registry.get_conversation(three), shared) << "one object under two identifiers";
}

}  // namespace
}  // namespace ravik::llm
