// The runner trains for real on a tiny checkpoint in the workspace, or refuses: it never
// returns the name of a model that does not exist, and what would fail every atom it refuses
// when it is made.

#include "ravik/finetuning/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/failure_causes.h"
#include "ravik/base/paths.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/text.h"
#include "ravik/finetuning/model_locator.h"
#include "ravik/finetuning/stack_loader.h"
#include "ravik/log.h"
#include "tests/finetuning/tiny_checkpoint.h"
#include "tests/support/scratch_dir.h"

namespace ravik::finetuning {
namespace {

using ::testing::HasSubstr;
using testing_support::ScratchDir;

// Gives each test its own workspace holding one checkpoint that can be trained, owner/tiny, and
// callbacks that serve the runner from the fixture's fields.
class FinetuningRunnerTest : public ::testing::Test {
 protected:
  FinetuningRunnerTest() { testing_support::write_tiny_checkpoint(workspace + "/models/owner/tiny"); }

  // The callbacks capture the fixture by pointer, so a test can change synthetic, generator_cause
  // or stored after the runner is made and the next call sees it. The runner must therefore not
  // outlive the fixture.
  FinetuningRunner::Platform platform() {
    return {[this](const std::string& name) { return settings.at(name); }, &stack::load_finetune_stack,
            [this](const Atom& atom) {
              // The id is recorded before the result is known, so calls that yield no examples are
              // counted too.
              synthetic_for.push_back(python_str(atom.id));
              // A cause is noted only when there are no examples to return; the runner is expected
              // to pick it up and end its error with it.
              if (synthetic.empty() && generator_cause) note_failure(*generator_cause);
              return synthetic;
            },
            [this](const Json& id) -> std::optional<Atom> {
              // Ids are read as strings here, so an atom that others derive from needs a string
              // id, such as "src".
              const auto found = stored.find(id.get<std::string>());
              if (found == stored.end()) return std::nullopt;
              return found->second;
            }};
  }

  // Searches the records captured since the last clear, so a test that runs the runner more than
  // once clears first to judge a single run.
  bool logged(const std::string& part) const {
    for (const auto& record : capture.records()) {
      if (record.message.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // The order of these fields matters: workspace is built from scratch, and settings from
  // workspace. All are ready before the constructor body writes the checkpoint.
  ScratchDir scratch;
  const std::string workspace = scratch / "ws";
  Json settings = {{"WORKSPACE_ROOT", workspace}};
  std::vector<Json> synthetic;
  std::optional<std::string> generator_cause;  // what the generator notes when it gives none
  std::vector<std::string> synthetic_for;
  std::map<std::string, Atom> stored;
  log::CaptureSink capture;
};

TEST_F(FinetuningRunnerTest, WhatWouldFailEveryAtomIsRefusedWhenTheRunnerIsMade) {
  // A configuration whose parameter count overflows 64 bits, over weights of ordinary size.
  const auto huge = testing_support::write_tiny_checkpoint(workspace + "/models/owner/huge");
  // A vocabulary of 2^62 times a width of 4 would be 2^64, which wraps to 0 in unsigned 64-bit
  // arithmetic. A size that wrapped would look small and pass the memory check.
  testing_support::write_json_file(huge + "/config.json",
                                   testing_support::tiny_config({.extra_config = {{"vocab_size", std::int64_t{1} << 62}}}));
  // Checkpoints that load but could not pad a training example.
  for (const char* lacking : {"tokenizer", "tokenizer_config"}) {
    // Each pass makes a full checkpoint and removes one file, so "tokenizer" gives
    // owner/no-tokenizer without its tokenizer.json and the other files stay in place.
    const auto folder = testing_support::write_tiny_checkpoint(workspace + "/models/owner/no-" + std::string(lacking));
    std::filesystem::remove(folder + "/" + lacking + ".json");
  }
  const auto unpaddable = testing_support::write_tiny_checkpoint(workspace + "/models/owner/unpaddable");
  // This replaces the whole file, so there is no eos_token to fall back on when pad_token is null.
  testing_support::write_json_file(unpaddable + "/tokenizer_config.json", {{"pad_token", nullptr}});
  struct Case {
    std::string provider;
    std::string base_model;
    std::vector<std::string> error_parts;
  };
  // Each row departs from the working pair of "local" and "owner/tiny" in one respect, so the
  // refusal can be traced to that provider or that checkpoint.
  const std::vector<Case> cases = {
      {"runpod", "owner/tiny", {"\"runpod\" is a placeholder", "set TRAINER_PROVIDER to \"local\""}},
      {"nowhere", "owner/tiny", {"Unknown provider: nowhere"}},
      {"local", "owner/missing",
       {"The base model 'owner/missing' to fine-tune is not on this machine",
        "Put a checkpoint (config.json, model.safetensors, tokenizer.json, tokenizer_config.json) in " + workspace +
            "/models/owner/missing, or set BASE_MODEL to the folder of one"}},
      {"local", "owner/huge", {"Not enough memory for"}},
      {"local", "owner/no-tokenizer", {"no-tokenizer has no tokenizer.json;", "needs config.json"}},
      {"local", "owner/no-tokenizer_config", {"has no tokenizer_config.json;", "tokenizer.json and tokenizer_config.json"}},
      {"local", "owner/unpaddable", {"names neither a pad_token nor an eos_token"}},
  };
  for (const auto& c : cases) {
    try {
      FinetuningRunner runner(c.provider, "lora", c.base_model, platform());
      ADD_FAILURE() << c.provider << " " << c.base_model << ": the runner was made";
    } catch (const std::exception& error) {
      for (const auto& part : c.error_parts) EXPECT_THAT(error.what(), HasSubstr(part)) << c.base_model;
    }
  }
  // The control case: the same platform accepts the intact checkpoint, so the refusals above come
  // from what each row changed.
  EXPECT_NO_THROW(FinetuningRunner("local", "lora", "owner/tiny", platform()));
}

TEST_F(FinetuningRunnerTest, EachSourceOfDataEndsInATrainedModelOrAClearError) {
  // The two examples cover both shapes, an object in with text out and text in with an object out.
  // The model name leads to no folder in the workspace.
  Atom recorded(1, "openai", "app.py", 3, "openai", "phi3:mini");
  recorded.add_data(Json{{"text", "sky"}}, "blue");
  recorded.add_data("grass", Json{{"text", "green"}});
  const Atom without_data(2, "openai", "app.py", 9, "openai", "owner/tiny");

  struct Case {
    std::string name;
    const Atom* atom;
    std::vector<Json> synthetic;
    std::optional<std::string> generator_cause;
    std::string error;  // empty: a model is trained
  };
  // The full message is compared, and the part after the last colon is whatever reason the
  // generator noted, or a fixed phrase if it noted none.
  const std::string given_none =
      "No training examples for atom 2: it has no recorded input/output data and the synthetic "
      "data generator gave none: ";
  const std::vector<Case> cases = {
      {"recorded data", &recorded, {}, std::nullopt, ""},
      {"synthetic data",
       &without_data,
       {Json{{"colour", "red"}, {"output", "warm"}}},
       std::nullopt,
       ""},
      {"no examples from the model",
       &without_data,
       {},
       "No reply from http://127.0.0.1:9 within 3 s",
       given_none + "No reply from http://127.0.0.1:9 within 3 s"},
      {"no examples, no reason",
       &without_data,
       {},
       std::nullopt,
       given_none + "it did not say why"},
  };
  // One runner serves all the cases, so nothing may carry over between runs. The last case depends
  // on this: it follows one that noted a cause, yet must report that no reason was given.
  FinetuningRunner runner("local", "lora", "owner/tiny", platform());
  for (const auto& c : cases) {
    synthetic = c.synthetic;
    generator_cause = c.generator_cause;
    synthetic_for.clear();
    capture.clear();
    const auto requested = c.atom->model.get<std::string>();
    if (!c.error.empty()) {
      try {
        runner.run_finetuning(requested, *c.atom);
        ADD_FAILURE() << c.name << ": a model name was returned";
      } catch (const Error& error) {
        EXPECT_EQ(error.what(), c.error) << c.name;
      }
      // A refused run leaves no model to inspect, so the checks below are for cases that train.
      continue;
    }
    const auto name = runner.run_finetuning(requested, *c.atom);
    // The name is built from the base model's last part and the method, so it reads "tiny" even
    // when the atom asked for "phi3:mini".
    EXPECT_THAT(name, ::testing::StartsWith("finetuned/tiny-lora-")) << c.name;
    // The returned name is looked up as a user's would be, which proves that it leads to a real
    // folder. The assertion guards the dereference that follows.
    const auto folder = find_local_model(name, workspace).folder;
    ASSERT_TRUE(folder) << c.name;
    EXPECT_TRUE(paths::is_regular_file(*folder + "/adapter_model.safetensors")) << c.name;
    // Recorded data is enough by itself: the generator is called once for the atom without data
    // and not at all for the other.
    EXPECT_EQ(synthetic_for.size(), c.atom->data.empty() ? 1u : 0u) << c.name;
    // A serving name such as "phi3:mini" is no checkpoint: the runner's own base model is tuned.
    EXPECT_EQ(logged("Base model 'phi3:mini' is not a local checkpoint"), requested == "phi3:mini") << c.name;
  }
}

// The chain is src_v2 to src_v1 to src. Only src has data, so the runner must follow derived_from
// through a version that has nothing to offer.
TEST_F(FinetuningRunnerTest, AVersionLearnsFromTheAtomItDerivesFrom) {
  Atom source("src", "ollama", "app.py", 3, "LocalRuntimeFinder", "owner/tiny");
  source.add_data(Json{{"text", "sky"}}, "blue");
  Atom first_version("src_v1", "ollama", "app.py", 3, "LocalRuntimeFinder", "owner/tiny");
  first_version._other_fields = {{"derived_from", "src"}};
  Atom second_version("src_v2", "ollama", "app.py", 3, "LocalRuntimeFinder", "owner/tiny");
  second_version._other_fields = {{"derived_from", "src_v1"}};
  // The second version is passed to the runner directly and needs no entry here; only the atoms it
  // derives from are looked up.
  stored = {{"src", source}, {"src_v1", first_version}};

  FinetuningRunner runner("local", "lora", "owner/tiny", platform());
  EXPECT_THAT(runner.run_finetuning("owner/tiny", second_version), ::testing::StartsWith("finetuned/"));
  // The message names the end of the chain, not the version in between.
  EXPECT_TRUE(logged("Atom src_v2 derives from atom src; training on what that atom knows"));
  EXPECT_TRUE(synthetic_for.empty());

  // A chain that ends in an atom with neither data nor template gives nothing: refused as before.
  stored.insert_or_assign("src", Atom("src", "ollama", "app.py", 3, "LocalRuntimeFinder", "owner/tiny"));
  try {
    runner.run_finetuning("owner/tiny", second_version);
    ADD_FAILURE() << "a model name was returned";
  } catch (const Error& error) {
    // The error names the atom that was asked for, though the search ended at src.
    EXPECT_THAT(error.what(), HasSubstr("No training examples for atom src_v2"));
  }
  // The generator is asked once, for the source atom and for neither of the versions. The earlier
  // successful run added nothing to this list.
  EXPECT_EQ(synthetic_for, std::vector<std::string>{"src"});
}

TEST_F(FinetuningRunnerTest, AModelTheRunnerMadeIsTunedAgainFromItsOwnBase) {
  Atom atom("a1", "ollama", "app.py", 3, "LocalRuntimeFinder", "owner/tiny");
  atom.add_data(Json{{"text", "sky"}}, "blue");
  FinetuningRunner runner("local", "lora", "owner/tiny", platform());
  const auto first = runner.run_finetuning("owner/tiny", atom);

  // Without this, messages from the first run could satisfy or spoil the log checks below.
  capture.clear();
  const auto second = runner.run_finetuning(first, atom);

  // The second run needs a name of its own even when it starts right after the first; otherwise it
  // would replace the earlier adapter.
  EXPECT_NE(second, first);
  EXPECT_TRUE(logged("Model '" + first + "' is an adapter tuned from " + workspace + "/models/owner/tiny"));
  EXPECT_FALSE(logged("is not a local checkpoint"));
  // value() throws when nothing is found, so a missing folder fails the test here.
  const auto folder = find_local_model(second, workspace).folder.value();
  const Json adapter = loads(text::read_text_file(folder + "/adapter_config.json"));
  // The new adapter must point to the original checkpoint, not to the first adapter, so that it
  // can be loaded on full weights.
  EXPECT_EQ(adapter["base_model_name_or_path"], workspace + "/models/owner/tiny");
  // No rank is given in this test, so 16 is the value the runner arrives at by itself.
  EXPECT_EQ(adapter["r"], 16);
}

}  // namespace
}  // namespace ravik::finetuning
