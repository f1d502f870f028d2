/*
 * Loads a model folder into a decoder, puts low-rank adapters on it and saves the result. load
 * checks the options, then either reads a full checkpoint or, for an adapter folder, loads the
 * base it names and lays the saved adapter over it. The methods that change the adapter state
 * return a new TorchCausalLm around the same module_, so both objects share their weights and the
 * new one is to be used from then on. save writes a whole checkpoint when there is no adapter,
 * otherwise the adapter alone.
 */
#include "ravik/finetuning/stack/torch_model.h"

// pcre2.h needs this before it is included; 8 selects the functions that work on bytes, matching
// std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "ravik/finetuning/stack/file_output.h"
#include "ravik/finetuning/stack/memory_budget.h"
#include "ravik/finetuning/stack/model_json.h"
#include "ravik/finetuning/stack/safetensors.h"
#include "ravik/finetuning/stack/weight_files.h"

namespace ravik::finetuning::stack {
namespace {

namespace fs = std::filesystem;

// Stands before a layer's name in adapter files: layer X has the keys
// base_model.model.X.lora_A.weight and base_model.model.X.lora_B.weight. Reading and saving must
// build the same keys.
constexpr const char* kPeftPrefix = "base_model.model.";
// Adapters start from the same A matrices in every run, so a run can be repeated exactly.
constexpr std::uint64_t kAdapterSeed = 0;

nlohmann::json read_json(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("Cannot read " + path.string());
  try {
    return parse_model_json<nlohmann::json>(in, path.string());
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(path.string() + " is not JSON: " + error.what());
  }
}

void write_json(const fs::path& path, const nlohmann::json& value) { write_whole_file(path, {value.dump(2), "\n"}); }

// decode_to_float does not know the room in target, so the shapes must be equal first; [2, 3] is
// refused for [3, 2] although the counts agree. target must be a contiguous 32-bit float tensor in
// CPU memory, as it is written through its raw pointer.
void copy_into(torch::Tensor& target, const TensorEntry& entry, const std::string& name, const std::string& file) {
  if (entry.shape != target.sizes().vec()) {
    throw std::runtime_error("Tensor " + name + " in " + file + " has shape " + c10::str(entry.shape) +
                             ", the model expects " + c10::str(target.sizes()));
  }
  decode_to_float(entry, target.data_ptr<float>());
}

// Fills the module from all weight files of a folder and demands a two-way match: a tensor without
// a parameter and a parameter without a tensor are both errors, a tied output matrix aside.
void load_weights(DecoderLm& module, const std::string& folder) {
  torch::NoGradGuard no_grad;
  std::map<std::string, torch::Tensor> parameters;
  for (auto& item : module->named_parameters()) parameters.emplace(item.key(), item.value());
  std::set<std::string> loaded;
  for (const auto& path : safetensors_files(folder)) {
    const SafetensorsFile file(path);
    for (const auto& [name, entry] : file.tensors()) {
      const auto found = parameters.find(name);
      if (found == parameters.end()) {
        // A tied checkpoint may still carry its output matrix; it equals the embedding.
        if (name == "lm_head.weight" && module->config().tie_word_embeddings) continue;
        throw std::runtime_error("Tensor " + name + " in " + path + " belongs to no layer of the model");
      }
      copy_into(found->second, entry, name, path);
      file.release(entry);  // keeps the peak near one copy of the weights
      loaded.insert(name);
    }
  }
  // Comes after all files, since a checkpoint may spread its tensors over several; a parameter
  // left out would silently keep its construction values.
  for (const auto& [name, tensor] : parameters) {
    if (!loaded.contains(name)) throw std::runtime_error("Tensor " + name + " is missing from the weights in " + folder);
  }
}

// An option of another tool's adapter that changes its maths in a way this stack does not
// compute; applying the adapter without it would give wrong results silently.
void refuse_unsupported(const nlohmann::json& config, const std::string& where) {
  // Null, false, {} and [] count as switched off: rank_pattern {} passes, use_dora true is
  // refused.
  const auto set = [&](const char* key) {
    const auto found = config.find(key);
    return found != config.end() && !found->is_null() && *found != false && !(found->is_object() && found->empty()) &&
           !(found->is_array() && found->empty());
  };
  for (const char* option : {"use_dora", "alpha_pattern", "rank_pattern", "modules_to_save"}) {
    if (set(option)) throw std::runtime_error(where + ": the adapter option " + option + " is not supported");
  }
  const auto bias = config.find("bias");
  if (bias != config.end() && !bias->is_null() && *bias != "none") {
    throw std::runtime_error(where + ": the adapter option bias " + bias->dump() + " is not supported (only \"none\")");
  }
}

// Turns an adapter's config into settings. Library errors, such as a missing r or a wrong type,
// are rethrown with the file's name; a std::runtime_error thrown inside the try already carries it
// and passes the handler.
LoraSettings adapter_settings_from(const nlohmann::json& config, const std::string& where) {
  try {
    if (config.value("peft_type", std::string()) != "LORA") throw std::runtime_error(where + ": peft_type is not \"LORA\"");
    refuse_unsupported(config, where);
    LoraSettings settings;
    settings.task_type = config.value("task_type", std::string("CAUSAL_LM"));
    // Loaded adapters start frozen whatever the file says; with_trainable_adapter switches them
    // on.
    settings.inference_mode = true;
    settings.rank = config.at("r").get<int>();
    settings.alpha = config.at("lora_alpha").get<double>();
    settings.dropout = config.value("lora_dropout", 0.0);
    // value() would fail on an explicit null, which is read as false here.
    settings.use_rslora = config.contains("use_rslora") && !config.at("use_rslora").is_null() &&
                          config.at("use_rslora").get<bool>();
    const auto& targets = config.at("target_modules");
    // A string is one pattern for whole layer names; a list holds names compared with the end of a
    // layer's name.
    if (targets.is_string()) {
      settings.target_regex = targets.get<std::string>();
    } else {
      settings.target_modules = targets.get<std::vector<std::string>>();
    }
    return settings;
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(where + ": " + error.what());
  }
}

// The model folder a saved adapter was trained on.
std::string adapter_base(const nlohmann::json& adapter_config, const std::string& where) {
  const auto base = adapter_config.value("base_model_name_or_path", std::string());
  // A base that is itself an adapter is refused, so load and check_loadable call themselves at
  // most once more.
  if (base.empty() || TorchCausalLm::is_adapter_folder(base)) {
    throw std::runtime_error(where + ": base_model_name_or_path names no model folder");
  }
  return base;
}

void check_options(const ModelLoadOptions& options) {
  if (options.device_map && *options.device_map != "auto") {
    throw std::invalid_argument("Unsupported device placement: " + *options.device_map);
  }
  if (options.precision != Precision::Float32) {
    throw std::invalid_argument("This stack computes in 32-bit floats on the CPU; 16-bit precision is not available");
  }
}

// config is the file as read, kept so that save can write back keys the decoder does not use;
// decoder is what the module is built from.
struct Checkpoint {
  nlohmann::json config;
  DecoderConfig decoder;
};

// Everything about a model folder that can be known without allocating its weights.
Checkpoint inspect_checkpoint(const std::string& folder, const ModelLoadOptions& options) {
  const auto config_path = fs::path(folder) / "config.json";
  if (!fs::is_regular_file(config_path)) throw std::runtime_error("No config.json in " + folder);
  auto config = read_json(config_path);
  auto decoder = decoder_config_from(config, config_path.string());
  const auto weights = safetensors_files(folder);  // refuses other weight formats before any memory is taken
  // The need is worked out from the config, before load builds the module, so that the check
  // precedes the allocation.
  require_memory(folder, bytes_needed(decoder, options.training), bytes_available());
  check_weight_layout(weights, decoder);
  return {std::move(config), std::move(decoder)};
}

// Whole-path matching of a layer against a target pattern, as a string target_modules means.
class LayerPattern {
 public:
  explicit LayerPattern(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Both anchors together demand a match of the full name: .*q_proj fits a.q_proj but not
    // a.q_proj.x. The length is passed, so the pattern needs no terminator.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset, nullptr);
    if (code_ == nullptr) throw std::invalid_argument("The adapter's target_modules pattern " + pattern + " is malformed");
    match_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~LayerPattern() {
    pcre2_match_data_free(match_);
    pcre2_code_free(code_);
  }
  // A copy would free the same PCRE2 objects twice.
  LayerPattern(const LayerPattern&) = delete;
  LayerPattern& operator=(const LayerPattern&) = delete;

  // Results below zero, no match or a matching error, count as not matching. match_ is scratch
  // space written by each call, so one object must not be used from two threads at once.
  bool matches(const std::string& layer) const {
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(layer.data()), layer.size(), 0, 0, match_, nullptr) >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* match_ = nullptr;
};

// Lists the layers that carry an adapter with their module names. AdaptableLinear wraps the same
// shared layer, so changes made through the list reach the module.
std::vector<std::pair<std::string, AdaptableLinear>> adapted_layers(const DecoderLm& module) {
  std::vector<std::pair<std::string, AdaptableLinear>> layers;
  for (const auto& item : module->named_modules()) {
    auto layer = std::dynamic_pointer_cast<AdaptableLinearImpl>(item.value());
    if (layer && layer->has_adapter()) layers.emplace_back(item.key(), AdaptableLinear(layer));
  }
  return layers;
}

// Replaces the starting A and B matrices with the saved ones. with_adapter must have run on the
// module before, because the adapted layers decide which keys are looked for and which shapes they
// need.
void load_adapter_weights(DecoderLm& module, const std::string& folder) {
  torch::NoGradGuard no_grad;
  const auto path = (fs::path(folder) / TorchCausalLm::kAdapterWeightsFile).string();
  const SafetensorsFile file(path);
  std::set<std::string> expected;
  for (auto& [name, layer] : adapted_layers(module)) {
    for (auto* tensor : {&layer->lora_A, &layer->lora_B}) {
      const auto key = kPeftPrefix + name + (tensor == &layer->lora_A ? ".lora_A.weight" : ".lora_B.weight");
      const auto found = file.tensors().find(key);
      if (found == file.tensors().end()) throw std::runtime_error("Tensor " + key + " is missing from " + path);
      copy_into(*tensor, found->second, key, path);
      expected.insert(key);
    }
  }
  // Ignoring a leftover tensor would silently drop part of the adapter the file holds.
  for (const auto& [name, entry] : file.tensors()) {
    if (!expected.contains(name)) throw std::runtime_error("Tensor " + name + " in " + path + " belongs to no adapted layer");
  }
}

// The spans borrow the tensors' memory, so the tensors in named must outlive the result. Each must
// be contiguous and of 32-bit floats, as numel() values are read in a row.
std::vector<FloatTensor> float_tensors(const std::vector<std::pair<std::string, torch::Tensor>>& named) {
  std::vector<FloatTensor> tensors;
  for (const auto& [name, tensor] : named) {
    tensors.push_back({name, tensor.sizes().vec(), {tensor.data_ptr<float>(), static_cast<std::size_t>(tensor.numel())}});
  }
  return tensors;
}

}  // namespace

TorchCausalLm::TorchCausalLm(DecoderLm module, std::string base_folder, nlohmann::json config,
                             std::optional<LoraSettings> adapter)
    : module_(std::move(module)), base_folder_(std::move(base_folder)), config_(std::move(config)), adapter_(std::move(adapter)) {}

bool TorchCausalLm::is_adapter_folder(const std::string& folder) {
  return fs::is_regular_file(fs::path(folder) / kAdapterConfigFile);
}

// Takes the same decisions as load but stops before a module is built, so a new refusal in one
// belongs in the other too.
void TorchCausalLm::check_loadable(const std::string& folder, const ModelLoadOptions& options) {
  check_options(options);
  if (!fs::is_directory(folder)) throw std::runtime_error("No model folder at " + folder);
  if (is_adapter_folder(folder)) {
    const auto where = (fs::path(folder) / kAdapterConfigFile).string();
    const auto adapter_config = read_json(where);
    adapter_settings_from(adapter_config, where);
    check_loadable(adapter_base(adapter_config, where), options);
    return;
  }
  inspect_checkpoint(folder, options);
}

std::shared_ptr<TorchCausalLm> TorchCausalLm::load(const std::string& folder, const ModelLoadOptions& options) {
  check_options(options);
  if (!fs::is_directory(folder)) throw std::runtime_error("No model folder at " + folder);
  if (is_adapter_folder(folder)) {
    const auto where = (fs::path(folder) / kAdapterConfigFile).string();
    // The base comes first, with the same options, so its memory estimate takes the planned
    // training into account.
    auto adapted = with_saved_adapter(load(adapter_base(read_json(where), where), options), folder);
    // Training every weight needs the adapter folded into the base, as with_adapter has frozen the
    // base weights; merged makes them trainable again.
    const bool trains_every_weight = options.training && !options.training->adapter_only;
    return trains_every_weight ? adapted->merged() : adapted;
  }
  auto checkpoint = inspect_checkpoint(folder, options);
  DecoderLm module(checkpoint.decoder);
  load_weights(module, folder);
  module->eval();
  // The absolute folder goes into the config of adapters saved later, so that it is still found
  // from another working directory.
  return std::make_shared<TorchCausalLm>(std::move(module), fs::absolute(folder).lexically_normal().string(),
                                         std::move(checkpoint.config), std::nullopt);
}

std::shared_ptr<TorchCausalLm> TorchCausalLm::with_saved_adapter(const std::shared_ptr<TorchCausalLm>& base,
                                                                 const std::string& adapter_folder) {
  const auto where = (fs::path(adapter_folder) / kAdapterConfigFile).string();
  // Attaching first creates matrices of the right rank for load_adapter_weights to fill.
  auto model = base->with_adapter(adapter_settings_from(read_json(where), where));
  load_adapter_weights(model->module(), adapter_folder);
  return model;
}

std::shared_ptr<TorchCausalLm> TorchCausalLm::with_adapter(const LoraSettings& settings) {
  if (adapter_) throw std::invalid_argument("The model carries an adapter already");
  if (settings.task_type != "CAUSAL_LM") throw std::invalid_argument("Unsupported adapter task type: " + settings.task_type);
  if (settings.rank < 1) throw std::invalid_argument("The adapter rank must be at least 1");
  if (settings.dropout < 0.0 || settings.dropout >= 1.0) throw std::invalid_argument("The adapter dropout must lie in [0, 1)");
  // Optional because a pattern object exists only when target_regex is given; target_modules is
  // then ignored for matching.
  std::optional<LayerPattern> pattern;
  if (!settings.target_regex.empty()) pattern.emplace(settings.target_regex);
  const auto targeted = [&](const std::string& name) {
    if (pattern) return pattern->matches(name);
    for (const auto& target : settings.target_modules) {
      if (name == target || name.ends_with("." + target)) return true;
    }
    return false;
  };
  torch::Generator generator = at::detail::createCPUGenerator(kAdapterSeed);
  int attached = 0;
  for (const auto& item : module_->named_modules()) {
    auto layer = std::dynamic_pointer_cast<AdaptableLinearImpl>(item.value());
    if (!layer || !targeted(item.key())) continue;
    layer->attach_adapter(settings, generator);
    ++attached;
  }
  // Without this a misspelt target would give a model with every weight frozen and no adapter.
  if (attached == 0) {
    std::string names = settings.target_regex;
    for (const auto& target : settings.target_modules) names += (names.empty() ? "" : ", ") + target;
    throw std::invalid_argument("Target modules [" + names + "] not found in the base model");
  }
  for (auto& parameter : module_->named_parameters()) {
    const bool adapter_weight = parameter.key().ends_with("lora_A") || parameter.key().ends_with("lora_B");
    if (!adapter_weight) parameter.value().set_requires_grad(false);
  }
  return std::make_shared<TorchCausalLm>(module_, base_folder_, config_, settings);
}

std::shared_ptr<TorchCausalLm> TorchCausalLm::merged() {
  for (auto& [name, layer] : adapted_layers(module_)) layer->merge_adapter();
  // with_adapter froze the base weights, so they are switched on again once the adapters are
  // folded in. The result has no adapter settings, which makes save write a full checkpoint.
  for (auto& parameter : module_->parameters()) parameter.set_requires_grad(true);
  return std::make_shared<TorchCausalLm>(module_, base_folder_, config_, std::nullopt);
}

std::shared_ptr<TorchCausalLm> TorchCausalLm::with_trainable_adapter() {
  if (!adapter_) throw std::invalid_argument("The model carries no adapter to train");
  // The base weights stay frozen from with_adapter, so only A and B train.
  for (auto& [name, layer] : adapted_layers(module_)) {
    layer->lora_A.set_requires_grad(true);
    layer->lora_B.set_requires_grad(true);
  }
  auto settings = *adapter_;
  settings.inference_mode = false;
  return std::make_shared<TorchCausalLm>(module_, base_folder_, config_, settings);
}

std::vector<ParameterInfo> TorchCausalLm::named_parameters() const {
  std::vector<ParameterInfo> parameters;
  for (const auto& item : module_->named_parameters()) {
    // contiguous() makes the values lie in a row for the pointer read below; the vector then
    // copies them, so the result does not follow later training.
    const auto values = item.value().detach().contiguous();
    const auto* data = values.data_ptr<float>();
    parameters.push_back({item.key(), item.value().requires_grad(), std::vector<float>(data, data + values.numel())});
  }
  return parameters;
}

void TorchCausalLm::save(const std::string& folder) const {
  fs::create_directories(folder);
  // Holds the detached tensors until the file is written, because float_tensors only points into
  // them.
  std::vector<std::pair<std::string, torch::Tensor>> named;
  if (!adapter_) {
    for (const auto& item : module_->named_parameters()) named.emplace_back(item.key(), item.value().detach().contiguous());
    auto config = config_;
    // write_safetensors stores 32-bit floats even if the checkpoint was read from 16-bit ones.
    config["torch_dtype"] = "float32";
    write_json(fs::path(folder) / "config.json", config);
    write_safetensors((fs::path(folder) / "model.safetensors").string(), float_tensors(named));
    return;
  }
  // The base weights are not written: the saved folder depends on the base folder staying where
  // base_folder_ says.
  for (auto& [name, layer] : adapted_layers(module_)) {
    named.emplace_back(kPeftPrefix + name + ".lora_A.weight", layer->lora_A.detach().contiguous());
    named.emplace_back(kPeftPrefix + name + ".lora_B.weight", layer->lora_B.detach().contiguous());
  }
  // adapter_settings_from and adapter_base read these keys back. target_modules keeps its form,
  // string or list, because that form decides how names are matched.
  write_json(fs::path(folder) / kAdapterConfigFile,
             {{"base_model_name_or_path", base_folder_},
              {"peft_type", "LORA"},
              {"task_type", adapter_->task_type},
              {"r", adapter_->rank},
              {"lora_alpha", adapter_->alpha},
              {"lora_dropout", adapter_->dropout},
              {"target_modules", adapter_->target_regex.empty() ? nlohmann::json(adapter_->target_modules)
                                                                : nlohmann::json(adapter_->target_regex)},
              {"use_rslora", adapter_->use_rslora},
              {"bias", "none"},
              {"inference_mode", true}});
  write_safetensors((fs::path(folder) / kAdapterWeightsFile).string(), float_tensors(named));
}

}  // namespace ravik::finetuning::stack
