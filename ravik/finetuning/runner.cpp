/*
 * Tunes a model to one atom by choosing the training data and the starting model, then driving a
 * HomeTuner through its steps. The checking constructors fail early on settings that would spoil
 * every run; run_finetuning then gathers examples, picks the model and trains. Examples come from
 * the atom's records, from those of an atom it derives from, or from the synthetic generator, and
 * all end up as input/output maps. Settings, stack, generator and stored atoms are reached through
 * platform_, so a caller can supply others.
 */
#include "ravik/finetuning/runner.h"

#include <memory>
#include <set>
#include <utility>

#include "ravik/base/errors.h"
#include "ravik/base/failure_causes.h"
#include "ravik/base/paths.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/text.h"
#include "ravik/configuration.h"
#include "ravik/db/store_gateway.h"
#include "ravik/finetuning/model_locator.h"
#include "ravik/finetuning/stack_loader.h"
#include "ravik/finetuning/trainers/tuner_registry.h"
#include "ravik/log.h"
#include "ravik/sample_forge/sample_forge.h"

namespace ravik::finetuning {
namespace {

const auto LOGGER = log::getLogger("ravik.finetuning.runner");

constexpr const char* kLocalProvider = "local";
constexpr const char* kAdapterConfigFile = "adapter_config.json";

// A side of a training example is a map; recorded data that is plain text becomes its "text".
Json as_side(const Json& value) {
  // Only a map passes unchanged; a string "hi" becomes {"text": "hi"}, and other values are turned
  // into text first.
  if (value.is_object()) return value;
  return Json{{"text", value.is_string() ? value : Json(python_str(value))}};
}

// A synthetic example holds the template's parameter values and "output".
Json from_synthetic(const Json& example) {
  // {"city": "Rome", "output": "sunny"} becomes input {"city": "Rome"} and output {"text":
  // "sunny"}. Without an "output" key the output side stays an empty map.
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

// The lambdas do their work when called, so constructing a runner touches neither the generator
// nor the store.
FinetuningRunner::Platform default_platform() {
  return {[](const std::string& name) { return configuration().get(name); }, &stack::load_finetune_stack,
          [](const Atom& atom) { return SampleForge().generate_dataset_for_atom(python_str(atom.id)); },
          [](const Json& atom_id) { return db::get_atom(atom_id); }};
}

// The base model an adapter folder names, when `folder` holds a saved adapter.
std::optional<std::string> adapter_base(const std::string& folder) {
  // nullopt means "not an adapter", so a config file without a usable base name still answers
  // "(unnamed)".
  const auto config_path = paths::join(folder, kAdapterConfigFile);
  if (!paths::is_regular_file(config_path)) return std::nullopt;
  const Json config = loads(text::read_text_file(config_path));
  const auto base = config.is_object() ? config.find("base_model_name_or_path") : config.end();
  return base != config.end() && base->is_string() ? base->get<std::string>() : std::string("(unnamed)");
}

bool has_knowledge(const Atom& atom) { return !atom.data.empty() || atom.template_.has_value(); }

}  // namespace

FinetuningRunner::FinetuningRunner(std::string provider, std::string method, std::string base_model)
    : FinetuningRunner(std::move(provider), std::move(method), std::move(base_model), default_platform()) {}

// platform_ must be filled before check_ready, which reads the workspace setting and builds a
// tuner from it.
FinetuningRunner::FinetuningRunner(std::string provider, std::string method, std::string base_model, Platform platform)
    : provider_(std::move(provider)), method_(std::move(method)), base_model_(std::move(base_model)), platform_(std::move(platform)) {
  check_ready();
}

// platform_ stays empty here, and calling an empty std::function throws std::bad_function_call, so
// such a subclass must not fall back on the base run_finetuning.
FinetuningRunner::FinetuningRunner(std::string provider, std::string method, std::string base_model, Unchecked)
    : provider_(std::move(provider)), method_(std::move(method)), base_model_(std::move(base_model)) {}

std::string FinetuningRunner::workspace() const { return platform_.settings("WORKSPACE_ROOT").get<std::string>(); }

void FinetuningRunner::check_ready() const {
  if (provider_ != kLocalProvider) {
    trainers::get_trainer(provider_);  // an unknown provider fails here with the registry's error
    throw InvalidValueError("The fine-tuning provider \"" + provider_ +
                            "\" is a placeholder that reaches no service and cannot train; set TRAINER_PROVIDER to \"" +
                            kLocalProvider + "\" to fine-tune on this machine");
  }
  const auto search = find_local_model(base_model_, workspace());
  if (!search.folder) {
    // looked_in is empty only for an empty model name, and then the message shows the general
    // layout. Otherwise it names the last place tried, which for "a/b" is models/a/b in the
    // workspace.
    const std::string place = search.looked_in.empty() ? paths::join(workspace(), "models", "<owner>", "<name>")
                                                       : search.looked_in.back();
    throw FileNotFoundError("The base model '" + base_model_ + "' to fine-tune is not on this machine (looked in " +
                            text::join(search.looked_in, ", ") + "). Put a checkpoint (config.json, " +
                            "model.safetensors, tokenizer.json, tokenizer_config.json) in " + place +
                            ", or set BASE_MODEL to the folder of one; nothing is downloaded");
  }
  // This tuner is dropped after the check; each run builds its own for the model it settles on.
  tuner_for(base_model_).check_instance();
}

trainers::HomeTuner FinetuningRunner::tuner_for(const std::string& model) const {
  // Local copies let the lookup hold its own values instead of a pointer to this runner.
  const auto settings = platform_.settings;
  const auto method = method_;
  return trainers::HomeTuner(
      [settings, model, method](const std::string& name) {
        // The job's model and method take the place of the settings with these names; other names
        // pass through.
        if (name == "BASE_MODEL") return Json(model);
        if (name == "TRAINING_METHOD") return Json(method);
        return settings(name);
      },
      platform_.stack);
}

Atom FinetuningRunner::knowledge_source(const Atom& atom) const {
  // A version made by transform is the same call site as its source but carries neither data
  // nor template of its own; it learns what the nearest atom up its chain knows.
  Atom source = atom;
  // Ids are compared as JSON text. A chain A, B, A without knowledge stops at B, because A is
  // already in the set.
  std::set<std::string> seen = {dumps(atom.id)};
  while (!has_knowledge(source)) {
    const auto mark = source._other_fields.is_object() ? source._other_fields.find("derived_from")
                                                       : source._other_fields.end();
    // A missing or null parent ends the walk just as a repeated one does. The last atom reached is
    // returned even if it knows nothing.
    if (mark == source._other_fields.end() || mark->is_null() || !seen.insert(dumps(*mark)).second) break;
    auto origin = platform_.stored_atom(*mark);
    if (!origin) break;
    source = std::move(*origin);
  }
  if (source.id != atom.id) {
    LOGGER->info("Atom %s derives from atom %s; training on what that atom knows", atom.id, source.id);
  }
  return source;
}

std::vector<Json> FinetuningRunner::training_examples(const Atom& atom) const {
  // Data and template come from source, while the errors below name the atom that was asked for.
  const Atom source = knowledge_source(atom);
  std::vector<Json> examples;
  for (const auto& record : source.data) {
    examples.push_back({{"input", as_side(record.input_data)}, {"output", as_side(record.output_data)}});
  }
  // Recorded and synthetic examples are not mixed: a single record is enough to skip the
  // generator.
  if (!examples.empty()) return examples;
  LOGGER->info("Atom %s has no recorded input/output data; generating synthetic examples", source.id);
  std::vector<Json> synthetic;
  // The generator gives none for a reason that it, or the model gateway below it, notes.
  const FailureCauses generation;
  try {
    synthetic = platform_.synthetic_examples(source);
  } catch (const Error& error) {
    // The generator's reason names the atom and what it lacks; it is the line a user sees.
    throw InvalidValueError("No training examples for atom " + python_str(atom.id) + ": " + error.what());
  }
  for (const auto& example : synthetic) examples.push_back(from_synthetic(example));
  if (examples.empty()) {
    throw InvalidValueError(
        "No training examples for atom " + python_str(atom.id) +
        ": it has no recorded input/output data and the synthetic data generator "
        "gave none: " +
        generation.first().value_or("it did not say why"));
  }
  return examples;
}

std::string FinetuningRunner::trainable_base_model(const std::string& requested) const {
  // The result is a model name, not the folder found. For an adapter the branch below only picks
  // the log text; the requested name is returned either way.
  const auto folder = find_local_model(requested, workspace()).folder;
  if (!folder) {
    LOGGER->info("Base model '%s' is not a local checkpoint; fine-tuning the configured base model %s instead",
                 requested, base_model_);
    return base_model_;
  }
  if (const auto base = adapter_base(*folder)) {
    const bool adapter_job = method_ == "lora" || method_ == "qlora";
    LOGGER->info(adapter_job ? "Model '%s' is an adapter tuned from %s; tuning it again from that base, continuing from its weights"
                             : "Model '%s' is an adapter tuned from %s; merging it into that base and tuning every weight",
                 requested, *base);
  }
  return requested;
}

std::string FinetuningRunner::run_finetuning(const std::string& base_model, const Atom& atom) {
  // Examples come first, so an atom without any raises before an instance is launched. The vector
  // becomes one JSON array.
  const auto examples = std::make_shared<const Json>(training_examples(atom));
  const auto model = trainable_base_model(base_model);
  auto tuner = tuner_for(model);
  tuner.launch_instance();
  tuner.upload_data(examples);
  tuner.run_training();
  // Taken before shutdown. A folder ending in "finetuned/r1" gives the name "finetuned/r1", whose
  // single slash lets find_local_model look for it under models.
  const auto run_folder = tuner.trainer()->run_folder();
  tuner.shutdown();
  const auto name = "finetuned/" + paths::basename(run_folder);
  LOGGER->info("Fine-tuned %s for atom %s: %s", model, atom.id, name);
  return name;
}

}  // namespace ravik::finetuning
