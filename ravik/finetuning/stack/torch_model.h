#pragma once
// A loaded causal language model as the stack hands it out, and its files: a model folder
// holds "model.pt" (configuration and weights) and the tokenizer; an adapter folder holds
// "adapter_model.pt" (adapter settings, base model identifier and adapter weights).

#include <torch/torch.h>

#include <optional>
#include <string>
#include <vector>

#include "ravik/finetuning/stack/tiny_causal_lm.h"
#include "ravik/finetuning/stack_interface.h"

namespace ravik::finetuning::stack {

class TorchCausalLm : public CausalLanguageModel {
 public:
  static constexpr const char* kModelFile = "model.pt";
  static constexpr const char* kAdapterFile = "adapter_model.pt";

  TorchCausalLm(TinyCausalLm module, std::string identifier, std::optional<LoraSettings> adapter);

  // The model `model_id` names (local_model_folder), placed and typed as `options` say.
  // Model folders hold data only: loading one never runs anything it contains.
  static std::shared_ptr<TorchCausalLm> load(const std::string& model_id, const ModelLoadOptions& options,
                                             bool cuda_available);

  std::vector<ParameterInfo> named_parameters() const override;

  TinyCausalLm& module() { return module_; }
  const std::string& identifier() const { return identifier_; }
  const std::optional<LoraSettings>& adapter() const { return adapter_; }
  torch::Device device() const;
  // The whole model, or only the adapter when one is attached, into `folder`.
  void save(const std::string& folder) const;

 private:
  TinyCausalLm module_;
  std::string identifier_;
  std::optional<LoraSettings> adapter_;
};

}  // namespace ravik::finetuning::stack
