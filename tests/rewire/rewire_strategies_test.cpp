/*
 * Checks two strategies that may propose a model change for an atom: one that declines whatever it
 * is given, and one that has a runner tune a model and returns a record naming the result. For the
 * second, settings go into the constructor, which makes the runner through a factory, and
 * `create_diff` then picks a base model and passes it to that runner. Most of these tests supply a
 * recording factory, so no tuning takes place and the calls can be read back. The last test uses
 * the standard runner and expects construction itself to fail.
 */
#include <gtest/gtest.h>

#include "ravik/base/errors.h"
#include "ravik/configuration.h"
#include "ravik/log.h"
#include "ravik/rewire/rewire_strategies/model_switch_plan.h"
#include "ravik/rewire/rewire_strategies/tuned_model_swap.h"
#include "tests/rewire/rewire_fixture.h"

namespace ravik::rewire::rewire_strategies {
namespace {

using rewire_testing::recording_runners;
using rewire_testing::RunnerCall;

// The model is JSON so that a test can pass a name, an empty string or null; the other fields stay
// fixed.
Atom atom_with_model(Json model) {
  return Atom("a1", "ollama", "app/main.py", 3, "LocalRuntimeFinder", std::move(model));
}

// Settings as the process would resolve them with the given overrides.
ConfigurationModule settings_with(Json overrides) {
  return ConfigurationModule(default_settings("/home/dev", "/opt/ravik"), std::move(overrides));
}

// The base model that the default settings give. The expected log line in the set-up test spells
// the same name out, so a new default has to be changed in both places.
const char* const DEFAULT_BASE_MODEL = "qwen/qwen2.5-coder-32b-instruct";

TEST(ModelChangeRewireStrategy, DeclinesEveryAtomWithoutLookingAtIt) {
  ModelChangeRewireStrategy strategy;
  EXPECT_EQ(strategy.name(), "model_change");
  // `create_diff` is called even though `can_apply` said no: it must answer with no record and not
  // throw.
  for (const Json& model : {Json("tinyllama"), Json(nullptr), Json("")}) {
    const Atom atom = atom_with_model(model);
    EXPECT_FALSE(strategy.can_apply(atom));
    EXPECT_EQ(strategy.create_diff(atom), std::nullopt);
  }
}

class FineTunedModelStrategyTest : public ::testing::Test {
 protected:
  // The factory holds the same vector as the fixture, so calls made by a runner buried inside the
  // strategy can be read from `calls_`. A failure given here applies to all atoms, since no
  // failing atom is named.
  FineTunedModelRewireStrategy strategy_with(Json overrides = Json::object(),
                                             std::optional<std::string> failure = std::nullopt) {
    return FineTunedModelRewireStrategy(settings_with(std::move(overrides)), recording_runners(calls_, failure));
  }

  std::vector<std::string> messages() const { return capture_.messages(); }

  std::shared_ptr<std::vector<RunnerCall>> calls_ = std::make_shared<std::vector<RunnerCall>>();
  log::CaptureSink capture_;
};

TEST_F(FineTunedModelStrategyTest, TunesFromTheAtomsModelOrTheDefaultBaseModel) {
  struct Case {
    Json atom_model;
    std::string base_model;
  };
  // Null and empty both mean that the atom names no model. For null the runner receives the
  // default name, and the record's model is that name followed by "@tuned".
  const std::vector<Case> cases = {
      {"tinyllama", "tinyllama"},
      {nullptr, DEFAULT_BASE_MODEL},
      {"", DEFAULT_BASE_MODEL},
      {"unknown", "unknown"},  // the placeholder of a detection that found no model is a model name too
  };
  auto strategy = strategy_with();
  for (const Case& c : cases) {
    SCOPED_TRACE(dumps(c.atom_model));
    // One strategy serves all the cases, so earlier calls are removed to keep the count at one.
    calls_->clear();
    const Atom atom = atom_with_model(c.atom_model);
    ASSERT_TRUE(strategy.can_apply(atom));

    const std::optional<ChangeRecord> record = strategy.create_diff(atom);
    ASSERT_EQ(calls_->size(), 1u);
    EXPECT_EQ(calls_->at(0).base_model, c.base_model);
    EXPECT_EQ(calls_->at(0).atom_id, "a1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->atom_id, "a1");
    EXPECT_EQ(record->strategy_name, "fine_tuned_model");
    EXPECT_EQ(record->model, c.base_model + "@tuned");
    // A null provider leaves the atom's own provider in place when the record is applied.
    EXPECT_TRUE(record->provider.is_null());
    EXPECT_EQ(record->metadata, Json::object());
    EXPECT_EQ(record->diff_id.get<std::string>().size(), 73u);
  }
}

TEST_F(FineTunedModelStrategyTest, LogsEachStepOfADiff) {
  auto strategy = strategy_with();
  // The constructor logs a line of its own, which is dropped here so that the list holds the two
  // from `create_diff`.
  capture_.clear();
  strategy.create_diff(atom_with_model("tinyllama"));
  EXPECT_EQ(messages(), (std::vector<std::string>{"Creating diff for atom a1",
                                                  "Using base model: tinyllama for atom a1"}));
}

TEST_F(FineTunedModelStrategyTest, SetsUpItsRunnerFromTheSettings) {
  // Just the provider is overridden. The method and base model must come from the defaults, and
  // all three must reach the strategy, its runner and the log line alike.
  auto strategy = strategy_with({{"TRAINER_PROVIDER", "runpod"}});
  EXPECT_EQ(strategy.name(), "fine_tuned_model");
  EXPECT_EQ(strategy.provider(), "runpod");
  EXPECT_EQ(strategy.method(), "lora");
  EXPECT_EQ(strategy.default_base_model(), DEFAULT_BASE_MODEL);
  const finetuning::FinetuningRunner& runner = strategy.model_train_runner();
  EXPECT_EQ(runner.provider(), "runpod");
  EXPECT_EQ(runner.method(), "lora");
  EXPECT_EQ(runner.base_model(), DEFAULT_BASE_MODEL);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "FineTunedModelRewireStrategy initialized with provider=runpod, method=lora, "
                            "base_model=qwen/qwen2.5-coder-32b-instruct"}));
}

// Nothing is cached per atom: the same atom asked twice costs two tuning runs and yields two
// records with different ids.
TEST_F(FineTunedModelStrategyTest, EveryDiffAsksTheRunnerAgain) {
  auto strategy = strategy_with();
  const Atom atom = atom_with_model("tinyllama");
  const auto first = strategy.create_diff(atom);
  const auto second = strategy.create_diff(atom);
  EXPECT_EQ(calls_->size(), 2u);
  EXPECT_NE(first->diff_id, second->diff_id);
}

TEST_F(FineTunedModelStrategyTest, RunnerFailuresPassThrough) {
  auto strategy = strategy_with(Json::object(), "out of GPU memory");
  capture_.clear();
  try {
    strategy.create_diff(atom_with_model("tinyllama"));
    FAIL() << "expected the runner's error";
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(), "out of GPU memory");
  }
  // Both step messages come before the runner is called, so they are present despite the failure,
  // and the error adds no third.
  EXPECT_EQ(messages().size(), 2u);

  // The return type is spelled out because a body that just throws would be deduced as returning
  // void, which does not fit the factory type.
  const auto failing_runner = [](const std::string&, const std::string&,
                                 const std::string&) -> std::unique_ptr<finetuning::FinetuningRunner> {
    throw InvalidValueError("Unknown provider: nowhere");
  };
  // The factory runs inside the constructor, so its error surfaces when the strategy is made and
  // not at the first diff.
  EXPECT_THROW(FineTunedModelRewireStrategy(settings_with(Json::object()), failing_runner), InvalidValueError);
}

TEST(FineTunedModelRewireStrategyDefaults, TheStandardRunnerRefusesWhenTheBaseModelIsNotHere) {
  // The standard runner checks the configured base model when the strategy makes it, so a run
  // without one ends before any atom, saying where a checkpoint goes.
  try {
    // Takes the process's own settings and the standard runner, so the test relies on the
    // configured base model being absent on the machine that runs it.
    FineTunedModelRewireStrategy strategy;
    ADD_FAILURE() << "the strategy was made";
  } catch (const FileNotFoundError& error) {
    const std::string message = error.what();
    // The name is read from the live configuration, so the check holds when BASE_MODEL is
    // overridden in the environment of the run.
    EXPECT_NE(message.find("The base model '" + configuration().get("BASE_MODEL").get<std::string>() + "'"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("or set BASE_MODEL to the folder of one"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace ravik::rewire::rewire_strategies
