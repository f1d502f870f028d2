#include "ravik/finetuning/runner.h"

#include <memory>
#include <utility>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/printf_format.h"
#include "ravik/configuration.h"
#include "ravik/finetuning/model_locator.h"
#include "ravik/finetuning/stack_loader.h"
#include "ravik/finetuning/trainers/tuner_registry.h"
#include "ravik/log.h"
#include "ravik/sample_forge/sample_forge.h"

namespace ravik::finetuning {
namespace {

const auto LOGGER = log::getLogger("ravik.finetuning.runner");

constexpr const char* kLocalProvider = "local";

// A side of a training example is a map; recorded data that is plain text becomes its "text".
Json as_side(const Json& value) {
  if (value.is_object()) return value;
  return Json{{"text", value.is_string() ? value : Json(python_str(value))}};
}

// A synthetic example holds the template's parameter values and "output".
Json from_synthetic(const Json& example) {
  Json input = Json::object();
  Json output = Json::object();
  for (const auto& [key, value] : example.items()) {
    if (key == "output") {
      output = as_side(value);
    } else {
      input[key] = value;
    }
  }
  return {{"input", input}, {"output", output}};
}

FinetuningRunner::Platform default_platform() {
  return {[](const std::string& name) { return configuration().get(name); }, &stack::load_finetune_stack,
          [](const Atom& atom) { return SampleForge().generate_dataset_for_atom(python_str(atom.id)); }};
}

}  // namespace

FinetuningRunner::FinetuningRunner(std::string provider, std::string method, std::string base_model)
    : FinetuningRunner(std::move(provider), std::move(method), std::move(base_model), default_platform()) {}

FinetuningRunner::FinetuningRunner(std::string provider, std::string method, std::string base_model, Platform platform)
    : provider_(std::move(provider)), method_(std::move(method)), base_model_(std::move(base_model)), platform_(std::move(platform)) {}

std::vector<Json> FinetuningRunner::training_examples(const Atom& atom) const {
  std::vector<Json> examples;
  for (const auto& record : atom.data) {
    examples.push_back({{"input", as_side(record.input_data)}, {"output", as_side(record.output_data)}});
  }
  if (!examples.empty()) return examples;
  LOGGER->info("Atom %s has no recorded input/output data; generating synthetic examples", atom.id);
  std::vector<Json> synthetic;
  try {
    synthetic = platform_.synthetic_examples(atom);
  } catch (const Error& error) {
    throw InvalidValueError("No training examples for atom " + python_str(atom.id) +
                            ": it has no recorded input/output data and synthetic data could not be made (" +
                            error.what() + ")");
  }
  for (const auto& example : synthetic) examples.push_back(from_synthetic(example));
  if (examples.empty()) {
    throw InvalidValueError("No training examples for atom " + python_str(atom.id) +
                            ": it has no recorded input/output data and the synthetic data generator gave none");
  }
  return examples;
}

std::string FinetuningRunner::trainable_base_model(const std::string& requested) const {
  const auto workspace = platform_.settings("WORKSPACE_ROOT").get<std::string>();
  if (find_local_model(requested, workspace).folder) return requested;
  LOGGER->info("Base model '%s' is not a local checkpoint; fine-tuning the configured base model %s instead",
               requested, base_model_);
  return base_model_;
}

std::string FinetuningRunner::run_finetuning(const std::string& base_model, const Atom& atom) {
  if (provider_ != kLocalProvider) {
    trainers::get_trainer(provider_);  // an unknown provider fails here with the registry's error
    throw InvalidValueError("The fine-tuning provider \"" + provider_ +
                            "\" is a placeholder that reaches no service and cannot train; only \"" + kLocalProvider +
                            "\" fine-tunes a model");
  }
  const auto examples = std::make_shared<const Json>(training_examples(atom));
  const auto model = trainable_base_model(base_model);
  const auto settings = platform_.settings;
  const auto method = method_;
  trainers::HomeTuner tuner(
      [settings, model, method](const std::string& name) {
        if (name == "BASE_MODEL") return Json(model);
        if (name == "TRAINING_METHOD") return Json(method);
        return settings(name);
      },
      platform_.stack);
  tuner.launch_instance();
  tuner.upload_data(examples);
  tuner.run_training();
  const auto run_folder = tuner.trainer()->run_folder();
  tuner.shutdown();
  const auto name = "finetuned/" + paths::basename(run_folder);
  LOGGER->info("Fine-tuned %s for atom %s: %s", model, atom.id, name);
  return name;
}

}  // namespace ravik::finetuning
