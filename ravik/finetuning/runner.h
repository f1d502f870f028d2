#pragma once
// The fine-tuning job that the fine-tuned-model rewire strategy asks for a model tuned to one
// atom. A runner is set up once with the job's settings and then serves every atom of a run.

#include <string>

#include "ravik/atom.h"

namespace ravik::finetuning {

class FinetuningRunner {
 public:
  // `provider` names the back end that would host the training, `method` the tuning method
  // (e.g. "lora") and `base_model` the model tuned when a job names none.
  FinetuningRunner(std::string provider, std::string method, std::string base_model);
  virtual ~FinetuningRunner() = default;
  FinetuningRunner(const FinetuningRunner&) = delete;
  FinetuningRunner& operator=(const FinetuningRunner&) = delete;

  const std::string& provider() const { return provider_; }
  const std::string& method() const { return method_; }
  const std::string& base_model() const { return base_model_; }

  // The name of the model tuned from `base_model` for `atom`. No training runs here: the name is
  // the same for the same settings, base model and atom id, so whatever back end later trains
  // the model publishes it under a name the recorded change already uses.
  virtual std::string run_finetuning(const std::string& base_model, const Atom& atom);

 private:
  std::string provider_;
  std::string method_;
  std::string base_model_;
};

}  // namespace ravik::finetuning
