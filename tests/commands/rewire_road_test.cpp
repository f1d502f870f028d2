// The whole rewire road on the bundled example application, as the README walks it: init,
// harvest-prompts, criticize, transform, criticize again and rewire, with a tiny checkpoint as
// the base model and a model server on loopback. Every atom that can be tuned is tuned on every
// pass, versions included; the others are counted with their cause and stop nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ravik/base/paths.h"
#include "ravik/base/text.h"
#include "ravik/commands/criticize.h"
#include "ravik/commands/harvest_prompts.h"
#include "ravik/commands/init/init.h"
#include "ravik/commands/rewire.h"
#include "ravik/commands/transform.h"
#include "ravik/configuration.h"
#include "ravik/llm/chat_bridge.h"
#include "tests/commands/init/fixture.h"
#include "tests/finetuning/tiny_checkpoint.h"
#include "tests/llm/fake_gateway.h"

namespace ravik::commands {
namespace {

namespace fs = std::filesystem;
using init_testing::output_of;

const std::string kExampleApplication =
    paths::normpath(paths::join(RAVIK_FIXTURES_DIR, "../../ravik/ravik_repos/plant_instructions"));

// Task metadata and template semantics in one reply, so both model tasks of init accept it.
const Json kAnalysisReply = {
    {"task_type", "generation"},
    {"input_format", "plant name"},
    {"output_format", "care instructions"},
    {"domain", "gardening"},
    {"style", "friendly"},
    {"template_semantics", {{"template_purpose", "Care instructions for a plant"}, {"domain_context", "gardening"}}},
    {"parameters", Json::array()},
    {"examples", Json::array()}};

// What the synthetic data task answers: filled templates with their outputs.
const Json kExamplesReply = Json::array({{{"input", "How do I care for a fern?"}, {"output", "Keep it moist."}},
                                         {{"input", "How do I care for a cactus?"}, {"output", "Water rarely."}}});

class RewireRoadTest : public init_testing::InitTest {
 protected:
  RewireRoadTest() {
    // Where the README tells a user to put the base model that BASE_MODEL names by default.
    const auto workspace = configuration().get("WORKSPACE_ROOT").get<std::string>();
    testing_support::write_tiny_checkpoint(
        paths::join(workspace, "models", configuration().get("BASE_MODEL").get<std::string>()));
  }

  static std::string summary(std::size_t total, std::size_t with_changes) {
    return "  Total atoms processed: " + std::to_string(total) + "\n  Atoms with potential changes: " +
           std::to_string(with_changes) + "\n  Atoms with no changes: " + std::to_string(total - with_changes) + "\n";
  }

  std::size_t logged_containing(const std::string& part) const {
    std::size_t found = 0;
    for (const auto& line : logged()) found += line.find(part) != std::string::npos ? 1 : 0;
    return found;
  }

  ravik::testing::FakeGateway gateway{scratch_ / "ravik.keys", llm::PROMPT_LIB()};
  ravik::testing::FakeModelServer& server = gateway.server;
};

TEST_F(RewireRoadTest, EveryTrainableAtomIsTunedOnEveryPassAndTheOthersAreReportedWithTheirCause) {
  const std::string copy = workdir_path() + "/plant_instructions";
  fs::copy(kExampleApplication, copy, fs::copy_options::recursive);
  server.reply_openai("```json\n" + dumps(kAnalysisReply) + "\n```");
  output_of([&] { init(copy); });
  output_of([&] { harvest_prompts(1); });
  const auto atoms = static_cast<std::size_t>(count("atoms"));
  const auto templated = static_cast<std::size_t>(count("atom_templates"));
  ASSERT_GT(templated, 0u);
  ASSERT_GT(atoms, templated);  // the example has call sites whose prompt is built elsewhere
  const std::size_t untunable = atoms - templated;
  const std::string failure_lines = "⚠️  Failed to analyze " + std::to_string(untunable) +
                                    " atoms\n   " + std::to_string(untunable) +
                                    " atoms: no template to learn from\n   Details in ";

  server.reply_openai(dumps(kExamplesReply));
  std::string printed = output_of([] { criticize(1); });
  EXPECT_NE(printed.find(summary(atoms, templated)), std::string::npos) << printed;
  EXPECT_NE(printed.find(failure_lines), std::string::npos) << printed;
  EXPECT_GE(logged_containing("has no template - cannot generate synthetic data"), untunable);
  EXPECT_NE(printed.find(" recorded with " + std::to_string(templated) + " diffs."), std::string::npos) << printed;

  printed = output_of([] { transform(1); });
  EXPECT_NE(printed.find("Applied transformations: " + std::to_string(templated) + " successful, 0 failed"),
            std::string::npos)
      << printed;

  // The versions are tuned too: from what their source atoms know, on from their own adapters.
  capture_.clear();
  printed = output_of([] { criticize(1); });
  EXPECT_NE(printed.find(summary(atoms + templated, 2 * templated)), std::string::npos) << printed;
  EXPECT_NE(printed.find(failure_lines), std::string::npos) << printed;
  EXPECT_EQ(logged_containing("; training on what that atom knows"), templated);
  EXPECT_EQ(logged_containing("' is an adapter tuned from "), templated);

  printed = output_of([] { rewire(1); });
  EXPECT_NE(printed.find(summary(atoms + templated, 2 * templated)), std::string::npos) << printed;
  EXPECT_NE(printed.find("Applied transformations: " + std::to_string(2 * templated) + " successful, 0 failed"),
            std::string::npos)
      << printed;
  EXPECT_EQ(static_cast<std::size_t>(count("atoms")), atoms + 3 * templated);
}

}  // namespace
}  // namespace ravik::commands
