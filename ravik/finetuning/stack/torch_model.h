#pragma once
// A loaded causal language model as the stack hands it out, and its folders. A model folder
// holds config.json and safetensors weights; an adapter folder (as a LoRA run saves it) holds
// adapter_config.json, naming the base model folder, and adapter_model.safetensors.

#include <torch/torch.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ravik/finetuning/stack/decoder_lm.h"
#include "ravik/finetuning/stack_interface.h"

namespace ravik::finetuning::stack {

class TorchCausalLm : public CausalLanguageModel {
 public:
  static constexpr const char* kAdapterConfigFile = "adapter_config.json";
  static constexpr const char* kAdapterWeightsFile = "adapter_model.safetensors";

  TorchCausalLm(DecoderLm module, std::string base_folder, nlohmann::json config, std::optional<LoraSettings> adapter);

  // The model in `folder` (a model folder, or an adapter folder loaded onto its base), after
  // checking that the job `options` plans fits in the memory available. For a job that trains
  // every weight, an adapter is merged into its base, which then trains as a whole. Weights are
  // only read as data; std::runtime_error names what is missing or malformed.
  static std::shared_ptr<TorchCausalLm> load(const std::string& folder, const ModelLoadOptions& options);
  // Everything load checks before it allocates, without loading a weight.
  static void check_loadable(const std::string& folder, const ModelLoadOptions& options);
  static bool is_adapter_folder(const std::string& folder);
  // `base` with the adapter saved in `adapter_folder` attached and frozen.
  static std::shared_ptr<TorchCausalLm> with_saved_adapter(const std::shared_ptr<TorchCausalLm>& base,
                                                           const std::string& adapter_folder);

  // Attaches adapters to the layers named by the settings' target modules, freezes every other
  // weight, and returns the adapted model, which shares this model's layers.
  std::shared_ptr<TorchCausalLm> with_adapter(const LoraSettings& settings);
  // This model with its adapter merged into the base weights, every weight trainable.
  std::shared_ptr<TorchCausalLm> merged();
  // This model, which carries a saved adapter, with that adapter trainable again.
  std::shared_ptr<TorchCausalLm> with_trainable_adapter();

  std::vector<ParameterInfo> named_parameters() const override;
  DecoderLm& module() { return module_; }
  const std::string& base_folder() const { return base_folder_; }
  const std::optional<LoraSettings>& adapter() const { return adapter_; }

  // Only the adapter when one is attached (adapter_config.json, adapter_model.safetensors),
  // else the whole model (config.json, model.safetensors), into `folder`.
  void save(const std::string& folder) const;

 private:
  DecoderLm module_;
  std::string base_folder_;
  nlohmann::json config_;
  std::optional<LoraSettings> adapter_;
};

}  // namespace ravik::finetuning::stack
