#include "ravik/finetuning/stack/torch_model.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "ravik/finetuning/stack/memory_budget.h"
#include "ravik/finetuning/stack/safetensors.h"
#include "ravik/finetuning/stack/weight_files.h"

namespace ravik::finetuning::stack {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPeftPrefix = "base_model.model.";
// Adapters start from the same A matrices in every run, so a run can be repeated exactly.
constexpr std::uint64_t kAdapterSeed = 0;

nlohmann::json read_json(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("Cannot read " + path.string());
  try {
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(path.string() + " is not JSON: " + error.what());
  }
}

void write_json(const fs::path& path, const nlohmann::json& value) {
  std::ofstream out(path, std::ios::trunc);
  out << value.dump(2) << '\n';
  out.close();
  if (!out) throw std::runtime_error("Could not write " + path.string());
}

void copy_into(torch::Tensor& target, const TensorEntry& entry, const std::string& name, const std::string& file) {
  if (entry.shape != target.sizes().vec()) {
    throw std::runtime_error("Tensor " + name + " in " + file + " has shape " + c10::str(entry.shape) +
                             ", the model expects " + c10::str(target.sizes()));
  }
  decode_to_float(entry, target.data_ptr<float>());
}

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
  for (const auto& [name, tensor] : parameters) {
    if (!loaded.contains(name)) throw std::runtime_error("Tensor " + name + " is missing from the weights in " + folder);
  }
}

LoraSettings adapter_settings_from(const nlohmann::json& config, const std::string& where) {
  try {
    if (config.value("peft_type", std::string()) != "LORA") throw std::runtime_error(where + ": peft_type is not \"LORA\"");
    LoraSettings settings;
    settings.task_type = config.value("task_type", std::string("CAUSAL_LM"));
    settings.inference_mode = true;
    settings.rank = config.at("r").get<int>();
    settings.alpha = config.at("lora_alpha").get<double>();
    settings.dropout = config.value("lora_dropout", 0.0);
    const auto& targets = config.at("target_modules");
    settings.target_modules = targets.is_string() ? std::vector<std::string>{targets.get<std::string>()}
                                                  : targets.get<std::vector<std::string>>();
    return settings;
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(where + ": " + error.what());
  }
}

std::vector<std::pair<std::string, AdaptableLinear>> adapted_layers(const DecoderLm& module) {
  std::vector<std::pair<std::string, AdaptableLinear>> layers;
  for (const auto& item : module->named_modules()) {
    auto layer = std::dynamic_pointer_cast<AdaptableLinearImpl>(item.value());
    if (layer && layer->has_adapter()) layers.emplace_back(item.key(), AdaptableLinear(layer));
  }
  return layers;
}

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
  for (const auto& [name, entry] : file.tensors()) {
    if (!expected.contains(name)) throw std::runtime_error("Tensor " + name + " in " + path + " belongs to no adapted layer");
  }
}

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

std::shared_ptr<TorchCausalLm> TorchCausalLm::load(const std::string& folder, const ModelLoadOptions& options) {
  if (options.device_map && *options.device_map != "auto") {
    throw std::invalid_argument("Unsupported device placement: " + *options.device_map);
  }
  if (options.precision != Precision::Float32) {
    throw std::invalid_argument("This stack computes in 32-bit floats on the CPU; 16-bit precision is not available");
  }
  if (!fs::is_directory(folder)) throw std::runtime_error("No model folder at " + folder);
  if (is_adapter_folder(folder)) {
    const auto where = (fs::path(folder) / kAdapterConfigFile).string();
    const auto adapter_config = read_json(where);
    const auto base = adapter_config.value("base_model_name_or_path", std::string());
    if (base.empty() || is_adapter_folder(base)) throw std::runtime_error(where + ": base_model_name_or_path names no model folder");
    return with_saved_adapter(load(base, options), folder);
  }
  const auto config_path = fs::path(folder) / "config.json";
  if (!fs::is_regular_file(config_path)) throw std::runtime_error("No config.json in " + folder);
  auto config = read_json(config_path);
  const auto decoder_config = decoder_config_from(config, config_path.string());
  const auto weights = safetensors_files(folder);  // refuses other weight formats before any memory is taken
  require_memory(folder, bytes_needed(decoder_config, options.training), bytes_available());
  DecoderLm module(decoder_config);
  load_weights(module, folder);
  module->eval();
  return std::make_shared<TorchCausalLm>(std::move(module), fs::absolute(folder).lexically_normal().string(),
                                         std::move(config), std::nullopt);
}

std::shared_ptr<TorchCausalLm> TorchCausalLm::with_saved_adapter(const std::shared_ptr<TorchCausalLm>& base,
                                                                 const std::string& adapter_folder) {
  const auto where = (fs::path(adapter_folder) / kAdapterConfigFile).string();
  auto model = base->with_adapter(adapter_settings_from(read_json(where), where));
  load_adapter_weights(model->module(), adapter_folder);
  return model;
}

std::shared_ptr<TorchCausalLm> TorchCausalLm::with_adapter(const LoraSettings& settings) {
  if (adapter_) throw std::invalid_argument("The model carries an adapter already");
  if (settings.task_type != "CAUSAL_LM") throw std::invalid_argument("Unsupported adapter task type: " + settings.task_type);
  if (settings.rank < 1) throw std::invalid_argument("The adapter rank must be at least 1");
  if (settings.dropout < 0.0 || settings.dropout >= 1.0) throw std::invalid_argument("The adapter dropout must lie in [0, 1)");
  const auto targeted = [&](const std::string& name) {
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
  if (attached == 0) {
    std::string names;
    for (const auto& target : settings.target_modules) names += (names.empty() ? "" : ", ") + target;
    throw std::invalid_argument("Target modules [" + names + "] not found in the base model");
  }
  for (auto& parameter : module_->named_parameters()) {
    const bool adapter_weight = parameter.key().ends_with("lora_A") || parameter.key().ends_with("lora_B");
    if (!adapter_weight) parameter.value().set_requires_grad(false);
  }
  return std::make_shared<TorchCausalLm>(module_, base_folder_, config_, settings);
}

std::vector<ParameterInfo> TorchCausalLm::named_parameters() const {
  std::vector<ParameterInfo> parameters;
  for (const auto& item : module_->named_parameters()) {
    const auto values = item.value().detach().contiguous();
    const auto* data = values.data_ptr<float>();
    parameters.push_back({item.key(), item.value().requires_grad(), std::vector<float>(data, data + values.numel())});
  }
  return parameters;
}

void TorchCausalLm::save(const std::string& folder) const {
  fs::create_directories(folder);
  std::vector<std::pair<std::string, torch::Tensor>> named;
  if (!adapter_) {
    for (const auto& item : module_->named_parameters()) named.emplace_back(item.key(), item.value().detach().contiguous());
    auto config = config_;
    config["torch_dtype"] = "float32";
    write_json(fs::path(folder) / "config.json", config);
    write_safetensors((fs::path(folder) / "model.safetensors").string(), float_tensors(named));
    return;
  }
  for (auto& [name, layer] : adapted_layers(module_)) {
    named.emplace_back(kPeftPrefix + name + ".lora_A.weight", layer->lora_A.detach().contiguous());
    named.emplace_back(kPeftPrefix + name + ".lora_B.weight", layer->lora_B.detach().contiguous());
  }
  write_json(fs::path(folder) / kAdapterConfigFile,
             {{"base_model_name_or_path", base_folder_},
              {"peft_type", "LORA"},
              {"task_type", adapter_->task_type},
              {"r", adapter_->rank},
              {"lora_alpha", adapter_->alpha},
              {"lora_dropout", adapter_->dropout},
              {"target_modules", adapter_->target_modules},
              {"bias", "none"},
              {"inference_mode", true}});
  write_safetensors((fs::path(folder) / kAdapterWeightsFile).string(), float_tensors(named));
}

}  // namespace ravik::finetuning::stack
