/*
 * Turns an atom into a change record by having the fine-tuning runner produce a model and naming
 * that model in the record. The settings are read once, at construction, and the one runner made
 * from them serves all later create_diff calls, so a changed setting needs a new strategy object.
 */
#include "ravik/rewire/rewire_strategies/tuned_model_swap.h"

#include "ravik/base/printf_format.h"
#include "ravik/base/text.h"
#include "ravik/log.h"

namespace ravik::rewire::rewire_strategies {
namespace {

const auto LOGGER = log::getLogger("ravik.rewire.rewire_strategies.tuned_model_swap");

std::string setting_text(const ConfigurationModule& settings, const std::string& name) {
  return python_str(settings.get(name));
}

std::unique_ptr<finetuning::FinetuningRunner> make_finetuning_runner(const std::string& provider,
                                                                     const std::string& method,
                                                                     const std::string& base_model) {
  return std::make_unique<finetuning::FinetuningRunner>(provider, method, base_model);
}

}  // namespace

FineTunedModelRewireStrategy::FineTunedModelRewireStrategy()
    : FineTunedModelRewireStrategy(configuration(), make_finetuning_runner) {}

// Members are initialised in the order the class declares them. The runner must stay declared
// after the three strings, since make_runner receives them already filled.
FineTunedModelRewireStrategy::FineTunedModelRewireStrategy(const ConfigurationModule& settings,
                                                           const RunnerFactory& make_runner)
    : provider_(setting_text(settings, "TRAINER_PROVIDER")),
      method_(setting_text(settings, "TRAINING_METHOD")),
      default_base_model_(setting_text(settings, "BASE_MODEL")),
      model_train_runner_(make_runner(provider_, method_, default_base_model_)) {
  LOGGER->info("FineTunedModelRewireStrategy initialized with provider=%s, method=%s, base_model=%s",
               provider_, method_, default_base_model_);
}

std::string FineTunedModelRewireStrategy::name() const { return "fine_tuned_model"; }

// With no atom declined, each execute_strategy call on this strategy goes on to create_diff and so
// to a runner call.
bool FineTunedModelRewireStrategy::can_apply(const Atom&) const { return true; }

std::optional<ChangeRecord> FineTunedModelRewireStrategy::create_diff(const Atom& atom) {
  LOGGER->info("Creating diff for atom %s", atom.id);
  // An atom with model "m1" is tuned from "m1"; one whose model is null falls back to the
  // BASE_MODEL setting.
  const std::string base_model = truthy(atom.model) ? python_str(atom.model) : default_base_model_;
  LOGGER->info("Using base model: %s for atom %s", base_model, atom.id);
  std::string model_name = model_train_runner_->run_finetuning(base_model, atom);
  return ChangeRecord(atom.id, name(), nullptr, std::move(model_name));
}

}  // namespace ravik::rewire::rewire_strategies
