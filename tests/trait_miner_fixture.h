#pragma once
// A temporary store and a fake model behind the gateway, for tests of the trait miner and its
// command. The task "extract_atom_metadata" comes from a test library whose prompt is every task
// parameter in a row, so each request shows exactly what was sent.

#include <string>
#include <vector>

#include "ravik/base/paths.h"
#include "tests/db/store_fixture.h"
#include "tests/llm/fake_gateway.h"

namespace ravik::testing {

inline const std::string kTestPromptLibrary = paths::join(RAVIK_FIXTURES_DIR, "harvester", "prompt_library");

// The five keys of task metadata, plus what `extra` adds or replaces.
inline Json metadata_reply(const Json& extra = Json::object()) {
  Json object = {{"task_type", "summarization"}, {"input_format", "plain text"}, {"output_format", "markdown"},
                 {"domain", "gardening"},        {"style", "friendly"}};
  object.update(extra);
  return object;
}

class MinerTest : public db::store_testing::StoreTest {
 protected:
  MinerTest() { server.reply_openai("```json\n" + dumps(metadata_reply()) + "\n```"); }

  // The prompt of every request so far.
  std::vector<std::string> prompts_sent() const {
    std::vector<std::string> prompts;
    for (const RecordedRequest& request : server.requests_to("/v1/chat/completions")) {
      prompts.push_back(request.json()["messages"].back()["content"].get<std::string>());
    }
    return prompts;
  }

  FakeGateway gateway{scratch_ / "ravik.keys", kTestPromptLibrary};
  FakeModelServer& server = gateway.server;
};

}  // namespace ravik::testing
