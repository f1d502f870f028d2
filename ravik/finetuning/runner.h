#pragma once
// The fine-tuning job that the fine-tuned-model rewire strategy asks for a model tuned to one
// atom. A runner is set up once with the job's settings and then serves every atom of a run.

#include <functional>
#include <string>
#include <vector>

#include "ravik/atom.h"
#include "ravik/base/json_text.h"
#include "ravik/finetuning/trainers/home_tuner.h"

namespace ravik::finetuning {

class FinetuningRunner {
 public:
  // What a run reaches besides the back ends: the settings, the fine-tuning stack and the
  // source of synthetic examples for an atom without recorded data.
  struct Platform {
    trainers::HomeTuner::SettingsLookup settings;
    trainers::HomeTuner::StackSource stack;
    std::function<std::vector<Json>(const Atom& atom)> synthetic_examples;
  };

  // `provider` names the back end that trains ("local" is the one that can), `method` the
  // tuning method ("lora", "qlora", anything else trains every weight) and `base_model` the
  // model tuned when the one a job names is no local checkpoint. The configuration, the
  // loaded stack module and SampleForge serve the runs.
  FinetuningRunner(std::string provider, std::string method, std::string base_model);
  FinetuningRunner(std::string provider, std::string method, std::string base_model, Platform platform);
  virtual ~FinetuningRunner() = default;
  FinetuningRunner(const FinetuningRunner&) = delete;
  FinetuningRunner& operator=(const FinetuningRunner&) = delete;

  const std::string& provider() const { return provider_; }
  const std::string& method() const { return method_; }
  const std::string& base_model() const { return base_model_; }

  // Trains a model for `atom` on its recorded input/output data (else on synthetic examples)
  // and returns the name of the saved model, "finetuned/<run folder>", which resolves to the
  // folder through WORKSPACE_ROOT/models. Raises, never returning a name nothing stands
  // behind: for an unknown provider, a remote provider, an atom without any example, or a base
  // model that is not available locally.
  virtual std::string run_finetuning(const std::string& base_model, const Atom& atom);

 private:
  std::vector<Json> training_examples(const Atom& atom) const;
  std::string trainable_base_model(const std::string& requested) const;

  std::string provider_;
  std::string method_;
  std::string base_model_;
  Platform platform_;
};

}  // namespace ravik::finetuning
