#include "ravik/finetuning/stack/torch_model.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "ravik/finetuning/stack/byte_tokenizer.h"
#include "ravik/finetuning/stack/model_identifier.h"

namespace ravik::finetuning::stack {
namespace {

constexpr std::pair<const char*, std::int64_t ModelConfig::*> kConfigFields[] = {
    {"vocab_size", &ModelConfig::vocab_size},   {"hidden_size", &ModelConfig::hidden_size},
    {"num_layers", &ModelConfig::num_layers},   {"num_heads", &ModelConfig::num_heads},
    {"intermediate_size", &ModelConfig::intermediate_size}, {"max_positions", &ModelConfig::max_positions},
};

TinyCausalLm read_model_folder(const std::string& folder) {
  const auto path = (std::filesystem::path(folder) / TorchCausalLm::kModelFile).string();
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("No model weights in " + folder + " (" + TorchCausalLm::kModelFile + " missing)");
  torch::serialize::InputArchive archive;
  archive.load_from(path);
  ModelConfig config;
  for (const auto& [key, field] : kConfigFields) {
    c10::IValue value;
    archive.read(std::string("config.") + key, value);
    config.*field = value.toInt();
  }
  TinyCausalLm module(config);
  module->load(archive);
  return module;
}

TinyCausalLm generate_model(const std::string& model_id) {
  ModelConfig config;
  config.vocab_size = ByteTokenizer().vocab_size();
  TinyCausalLm module(config);
  initialise_weights(module, seed_for(model_id));
  return module;
}

}  // namespace

TorchCausalLm::TorchCausalLm(TinyCausalLm module, std::string identifier, std::optional<LoraSettings> adapter)
    : module_(std::move(module)), identifier_(std::move(identifier)), adapter_(std::move(adapter)) {}

std::shared_ptr<TorchCausalLm> TorchCausalLm::load(const std::string& model_id, const ModelLoadOptions& options,
                                                   bool cuda_available) {
  if (options.device_map && *options.device_map != "auto") {
    throw std::invalid_argument("Unsupported device placement: " + *options.device_map);
  }
  const auto folder = local_model_folder(model_id);
  auto module = folder ? read_model_folder(*folder) : generate_model(model_id);
  const bool on_gpu = options.device_map && cuda_available;
  module->to(on_gpu ? torch::Device(torch::kCUDA) : torch::Device(torch::kCPU),
             options.precision == Precision::Float16 ? torch::kHalf : torch::kFloat);
  return std::make_shared<TorchCausalLm>(std::move(module), model_id, std::nullopt);
}

std::vector<ParameterInfo> TorchCausalLm::named_parameters() const {
  std::vector<ParameterInfo> parameters;
  for (const auto& item : module_->named_parameters()) {
    const auto values = item.value().detach().to(torch::kCPU, torch::kFloat).contiguous();
    const auto* data = values.data_ptr<float>();
    parameters.push_back({item.key(), item.value().requires_grad(), std::vector<float>(data, data + values.numel())});
  }
  return parameters;
}

torch::Device TorchCausalLm::device() const { return module_->parameters().front().device(); }

void TorchCausalLm::save(const std::string& folder) const {
  std::filesystem::create_directories(folder);
  torch::serialize::OutputArchive archive;
  if (!adapter_) {
    const auto& config = module_->config();
    for (const auto& [key, field] : kConfigFields) archive.write(std::string("config.") + key, c10::IValue(config.*field));
    module_->save(archive);
    archive.save_to((std::filesystem::path(folder) / kModelFile).string());
    return;
  }
  std::string targets;
  for (const auto& target : adapter_->target_modules) targets += (targets.empty() ? "" : ",") + target;
  archive.write("adapter.base_model", c10::IValue(identifier_));
  archive.write("adapter.task_type", c10::IValue(adapter_->task_type));
  archive.write("adapter.rank", c10::IValue(static_cast<std::int64_t>(adapter_->rank)));
  archive.write("adapter.alpha", c10::IValue(adapter_->alpha));
  archive.write("adapter.dropout", c10::IValue(adapter_->dropout));
  archive.write("adapter.target_modules", c10::IValue(targets));
  for (const auto& item : module_->named_parameters()) {
    if (item.key().ends_with("lora_A") || item.key().ends_with("lora_B")) archive.write(item.key(), item.value());
  }
  archive.save_to((std::filesystem::path(folder) / kAdapterFile).string());
}

}  // namespace ravik::finetuning::stack
