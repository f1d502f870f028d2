// The module's entry point: the stack that HomeTuner reaches through stack_interface.h.

#include <torch/torch.h>

#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "ravik/finetuning/stack/byte_tokenizer.h"
#include "ravik/finetuning/stack/model_identifier.h"
#include "ravik/finetuning/stack/tiny_causal_lm.h"
#include "ravik/finetuning/stack/torch_model.h"
#include "ravik/finetuning/stack/training_loop.h"
#include "ravik/finetuning/stack_interface.h"

namespace ravik::finetuning::stack {
namespace {

// Objects handed out by this stack are the only ones it can work with.
template <class Concrete, class Interface>
std::shared_ptr<Concrete> own(const std::shared_ptr<Interface>& object, const char* what) {
  auto concrete = std::dynamic_pointer_cast<Concrete>(object);
  if (object && !concrete) throw std::invalid_argument(std::string("The ") + what + " was not made by this stack");
  return concrete;
}

class TorchFinetuneStack : public FinetuneStack {
 public:
  // The stack's models are tiny: spreading their kernels over threads costs more in
  // synchronisation than it gains, and on a busy machine it slows training by an order of
  // magnitude.
  TorchFinetuneStack() { torch::set_num_threads(1); }

  std::shared_ptr<Tokenizer> load_tokenizer(const std::string& model_id) override {
    const auto folder = local_model_folder(model_id);
    return folder ? ByteTokenizer::load(*folder) : std::make_shared<ByteTokenizer>();
  }

  bool cuda_available() override { return torch::cuda::is_available(); }

  std::shared_ptr<CausalLanguageModel> load_causal_lm(const std::string& model_id,
                                                      const ModelLoadOptions& options) override {
    return TorchCausalLm::load(model_id, options, cuda_available());
  }

  std::shared_ptr<CausalLanguageModel> apply_lora(std::shared_ptr<CausalLanguageModel> model,
                                                  const LoraSettings& settings) override {
    auto base = own<TorchCausalLm>(model, "model");
    if (!base) throw std::invalid_argument("No model to adapt");
    if (base->adapter()) throw std::invalid_argument("The model carries an adapter already");
    inject_adapters(base->module(), settings);
    // The adapted model shares the base's layers, which now carry the adapter.
    return std::make_shared<TorchCausalLm>(base->module(), base->identifier(), settings);
  }

  std::unique_ptr<TrainingLoop> make_training_loop(std::shared_ptr<CausalLanguageModel> model,
                                                   const TrainingSettings& settings,
                                                   std::shared_ptr<const TrainingDataset> train_dataset,
                                                   std::shared_ptr<Tokenizer> tokenizer) override {
    return std::make_unique<TorchTrainingLoop>(own<TorchCausalLm>(model, "model"), settings, std::move(train_dataset),
                                               own<ByteTokenizer>(tokenizer, "tokenizer"));
  }

  // The module is built against the CPU-only system libtorch: no GPU is ever in use, so there
  // is no cache to release.
  void empty_gpu_cache() override {}
};

static_assert(std::string_view(kFactorySymbol) == "ravik_finetune_stack_v1", "entry point name and symbol differ");

}  // namespace
}  // namespace ravik::finetuning::stack

extern "C" __attribute__((visibility("default"))) ravik::finetuning::stack::FinetuneStack* ravik_finetune_stack_v1() {
  static ravik::finetuning::stack::TorchFinetuneStack stack;
  return &stack;
}
