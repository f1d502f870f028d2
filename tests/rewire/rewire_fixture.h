#pragma once
// Shared pieces of the rewiring tests: a store with projects laid out in it, a fine-tuning runner
// that records its calls, and a strategy whose answers a test chooses.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/configuration.h"
#include "ravik/db/store_gateway.h"
#include "ravik/finetuning/runner.h"
#include "ravik/rewire/rewire_strategies/base.h"
#include "ravik/rewire/rewire_strategies/tuned_model_swap.h"
#include "tests/db/store_fixture.h"

namespace ravik::rewire::rewire_testing {

// A stored atom's dict form as a project document lists it.
inline Json atom_entry(const std::string& id, Json model = "llama3") {
  Json entry = {{"id", id}, {"provider", "ollama"}, {"file_path", "app/" + id + ".py"}, {"line_number", 12},
                {"detector", "LocalRuntimeFinder"}};
  if (!model.is_null()) entry["model"] = std::move(model);
  return entry;
}

class RewireStoreTest : public db::store_testing::StoreTest {
 protected:
  // Saves a project of the given atoms (plus any further document keys) and returns its id.
  static std::int64_t save_demo_project(const Json& atoms, const Json& extra = Json::object(),
                                        const std::string& repo_path = "/repos/demo") {
    Json document = {{"repo_path", repo_path}, {"timestamp", 1700000000.25}, {"atoms", atoms}};
    for (const auto& [key, value] : extra.items()) document[key] = value;
    return db::save_project(document);
  }

  // The document exactly as the projects row holds it (its atoms as last saved, not rebuilt).
  static Json stored_document(std::int64_t project_id) {
    return loads(rows("SELECT data FROM projects WHERE id = ?", {project_id}).at(0).at("data").get<std::string>());
  }

  static Json executions(std::int64_t project_id) {
    return stored_document(project_id).value("rewire_executions", Json::array());
  }

  // The ids of the project's atoms as a read of the project gives them.
  static std::vector<std::string> atom_ids(std::int64_t project_id) {
    std::vector<std::string> ids;
    const Json project = db::get_project(project_id).value();
    for (const Json& entry : project.at("atoms")) ids.push_back(entry.at("id").get<std::string>());
    return ids;
  }

  std::vector<std::string> logged_from(const std::string& logger) const {
    std::vector<std::string> lines;
    for (const auto& record : capture_.records()) {
      if (record.logger == logger) {
        lines.push_back(std::string(db::store_testing::level_name(record.level)) + " " + record.message);
      }
    }
    return lines;
  }
};

struct RunnerCall {
  std::string base_model;
  Json atom_id;
};

// Answers every call with "<base model>@tuned", or raises `failure` when one is set (for the
// atom `failing_atom` alone when that is set too).
class RecordingRunner : public finetuning::FinetuningRunner {
 public:
  RecordingRunner(std::string provider, std::string method, std::string base_model,
                  std::shared_ptr<std::vector<RunnerCall>> calls, std::optional<std::string> failure,
                  std::optional<std::string> failing_atom)
      : FinetuningRunner(std::move(provider), std::move(method), std::move(base_model), Unchecked{}),
        calls_(std::move(calls)),
        failure_(std::move(failure)),
        failing_atom_(std::move(failing_atom)) {}

  std::string run_finetuning(const std::string& base_model, const Atom& atom) override {
    calls_->push_back({base_model, atom.id});
    if (failure_ && (!failing_atom_ || atom.id == *failing_atom_)) throw InvalidValueError(*failure_);
    return base_model + "@tuned";
  }

 private:
  std::shared_ptr<std::vector<RunnerCall>> calls_;
  std::optional<std::string> failure_;
  std::optional<std::string> failing_atom_;
};

inline rewire_strategies::FineTunedModelRewireStrategy::RunnerFactory recording_runners(
    std::shared_ptr<std::vector<RunnerCall>> calls, std::optional<std::string> failure = std::nullopt,
    std::optional<std::string> failing_atom = std::nullopt) {
  return [calls, failure, failing_atom](const std::string& provider, const std::string& method,
                                        const std::string& base_model) {
    return std::make_unique<RecordingRunner>(provider, method, base_model, calls, failure, failing_atom);
  };
}

// A strategy whose answers come from the test; it counts how often it is asked.
class ScriptedStrategy : public rewire_strategies::RewireStrategy {
 public:
  using Answer = std::function<std::optional<ChangeRecord>(const Atom&)>;

  ScriptedStrategy(std::string name, Answer answer, std::function<bool(const Atom&)> applies = nullptr)
      : name_(std::move(name)), answer_(std::move(answer)), applies_(std::move(applies)) {}

  std::string name() const override { return name_; }
  bool can_apply(const Atom& atom) const override { return !applies_ || applies_(atom); }
  std::optional<ChangeRecord> create_diff(const Atom& atom) override {
    ++diffs_asked;
    return answer_(atom);
  }

  int diffs_asked = 0;

 private:
  std::string name_;
  Answer answer_;
  std::function<bool(const Atom&)> applies_;
};

// A scripted strategy that recommends `model` for every atom.
inline std::unique_ptr<ScriptedStrategy> recommending(const std::string& name, const std::string& model) {
  return std::make_unique<ScriptedStrategy>(
      name, [name, model](const Atom& atom) { return ChangeRecord(atom.id, name, nullptr, model); });
}

}  // namespace ravik::rewire::rewire_testing
