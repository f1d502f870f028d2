#pragma once
// The fine-tuning job that the fine-tuned-model rewire strategy asks for a model tuned to one
// atom. A runner is set up once with the job's settings and then serves every atom of a run.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ravik/atom.h"
#include "ravik/base/json_text.h"
#include "ravik/finetuning/trainers/home_tuner.h"

namespace ravik::finetuning {

class FinetuningRunner {
 public:
  // What a run reaches besides the back ends: the settings, the fine-tuning stack, the source
  // of synthetic examples for an atom without recorded data, and the stored atoms (the sources
  // of versions that transform made).
  struct Platform {
    trainers::HomeTuner::SettingsLookup settings;
    trainers::HomeTuner::StackSource stack;
    std::function<std::vector<Json>(const Atom& atom)> synthetic_examples;
    std::function<std::optional<Atom>(const Json& atom_id)> stored_atom;
  };

  // `provider` names the back end that trains ("local" is the one that can), `method` the
  // tuning method ("lora", "qlora", anything else trains every weight) and `base_model` the
  // model tuned when the one a job names is no local checkpoint. The configuration, the
  // loaded stack module, SampleForge and the store serve the runs.
  //
  // Checks before any atom is worked on what would otherwise fail every atom: raises for a
  // provider that cannot train here, and for a base model that is not on this machine (saying
  // where to put one and which setting names it), unreadable, or too large for the memory.
  FinetuningRunner(std::string provider, std::string method, std::string base_model);
  FinetuningRunner(std::string provider, std::string method, std::string base_model, Platform platform);
  virtual ~FinetuningRunner() = default;
  FinetuningRunner(const FinetuningRunner&) = delete;
  FinetuningRunner& operator=(const FinetuningRunner&) = delete;

  const std::string& provider() const { return provider_; }
  const std::string& method() const { return method_; }
  const std::string& base_model() const { return base_model_; }

  // Trains a model for `atom` on its recorded input/output data (else on synthetic examples
  // from its template; a version made by transform learns from the atom it derives from) and
  // returns the name of the saved model, "finetuned/<run folder>", which resolves to the folder
  // through WORKSPACE_ROOT/models. A model of that form is tuned again from its own base,
  // continuing from its adapter weights. Raises, never returning a name nothing stands behind,
  // for an atom without any example.
  virtual std::string run_finetuning(const std::string& base_model, const Atom& atom);

 protected:
  // For runners that train elsewhere (they replace run_finetuning): nothing is checked.
  struct Unchecked {};
  FinetuningRunner(std::string provider, std::string method, std::string base_model, Unchecked);

 private:
  void check_ready() const;
  Atom knowledge_source(const Atom& atom) const;
  std::vector<Json> training_examples(const Atom& atom) const;
  std::string trainable_base_model(const std::string& requested) const;
  trainers::HomeTuner tuner_for(const std::string& model) const;
  std::string workspace() const;

  std::string provider_;
  std::string method_;
  std::string base_model_;
  Platform platform_;
};

}  // namespace ravik::finetuning
