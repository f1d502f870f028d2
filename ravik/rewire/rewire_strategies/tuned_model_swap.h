#pragma once
// The strategy that switches every atom to a model fine-tuned for it. The tuned model comes from
// one fine-tuning runner, set up from the settings when the strategy is made.

#include <functional>
#include <memory>
#include <string>

#include "ravik/configuration.h"
#include "ravik/finetuning/runner.h"
#include "ravik/rewire/rewire_strategies/base.h"

namespace ravik::rewire::rewire_strategies {

class FineTunedModelRewireStrategy : public RewireStrategy {
 public:
  using RunnerFactory = std::function<std::unique_ptr<finetuning::FinetuningRunner>(
      const std::string& provider, const std::string& method, const std::string& base_model)>;

  // Reads TRAINER_PROVIDER, TRAINING_METHOD and BASE_MODEL from the process settings and makes
  // the runner from them.
  FineTunedModelRewireStrategy();
  // The same from the given settings, with the runner `make_runner` makes.
  FineTunedModelRewireStrategy(const ConfigurationModule& settings, const RunnerFactory& make_runner);

  std::string name() const override;
  bool can_apply(const Atom& atom) const override;
  // Asks the runner for a model tuned from the atom's own model (or the default base model when
  // the atom names none) and recommends switching to it. Errors of the runner pass through.
  std::optional<ChangeRecord> create_diff(const Atom& atom) override;

  const std::string& provider() const { return provider_; }
  const std::string& method() const { return method_; }
  const std::string& default_base_model() const { return default_base_model_; }
  finetuning::FinetuningRunner& model_train_runner() const { return *model_train_runner_; }

 private:
  std::string provider_;
  std::string method_;
  std::string default_base_model_;
  std::unique_ptr<finetuning::FinetuningRunner> model_train_runner_;
};

}  // namespace ravik::rewire::rewire_strategies
