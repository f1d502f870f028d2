// The module's entry point: the stack that HomeTuner reaches through stack_interface.h.

#include <torch/torch.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "ravik/finetuning/stack/bpe_tokenizer.h"
#include "ravik/finetuning/stack/torch_model.h"
#include "ravik/finetuning/stack/training_loop.h"
#include "ravik/finetuning/stack_interface.h"

namespace ravik::finetuning::stack {
namespace {

// Objects handed out by this stack are the only ones it can work with.
template <class Concrete, class Interface>
std::shared_ptr<Concrete> own(const std::shared_ptr<Interface>& object, const char* what) {
  // A null object comes back as null without an error, so a caller that needs an object must test
  // the result itself.
  auto concrete = std::dynamic_pointer_cast<Concrete>(object);
  if (object && !concrete) throw std::invalid_argument(std::string("The ") + what + " was not made by this stack");
  return concrete;
}

// Holds no state of its own: it passes loading, adapting and training on to the concrete classes
// of this stack, with own turning interface pointers back into those classes.
class TorchFinetuneStack : public FinetuneStack {
 public:
  std::shared_ptr<Tokenizer> load_tokenizer(const std::string& model_id) override {
    if (!std::filesystem::is_directory(model_id)) throw std::runtime_error("No model folder at " + model_id);
    return BpeTokenizer::load(model_id);
  }

  bool cuda_available() override { return torch::cuda::is_available(); }

  std::shared_ptr<CausalLanguageModel> load_causal_lm(const std::string& model_id,
                                                      const ModelLoadOptions& options) override {
    return TorchCausalLm::load(model_id, options);
  }

  void check_loadable(const std::string& model_id, const ModelLoadOptions& options) override {
    TorchCausalLm::check_loadable(model_id, options);
  }

  std::shared_ptr<CausalLanguageModel> apply_lora(std::shared_ptr<CausalLanguageModel> model,
                                                  const LoraSettings& settings) override {
    auto base = own<TorchCausalLm>(model, "model");
    // own lets null through, so it is refused here before base is used.
    if (!base) throw std::invalid_argument("No model to adapt");
    // A model that carries an adapter goes on training that one, and settings is then ignored;
    // only a model without one gets new adapters.
    return base->adapter() ? base->with_trainable_adapter() : base->with_adapter(settings);
  }

  std::unique_ptr<TrainingLoop> make_training_loop(std::shared_ptr<CausalLanguageModel> model,
                                                   const TrainingSettings& settings,
                                                   std::shared_ptr<const TrainingDataset> train_dataset,
                                                   std::shared_ptr<Tokenizer> tokenizer) override {
    return std::make_unique<TorchTrainingLoop>(own<TorchCausalLm>(model, "model"), settings, std::move(train_dataset),
                                               own<BpeTokenizer>(tokenizer, "tokenizer"));
  }

  // The module is built against the CPU-only system libtorch: no GPU is ever in use, so there
  // is no cache to release.
  void empty_gpu_cache() override {}
};

// The assertion compares the constant with this literal, not with the function below, so rename
// the function, the literal and kFactorySymbol together.
static_assert(std::string_view(kFactorySymbol) == "ravik_finetune_stack_v5",
              "entry point name and symbol differ");

}  // namespace
}  // namespace ravik::finetuning::stack

// C linkage keeps the name unmangled, so that it can be looked up as plain text in the shared
// library.
extern "C" __attribute__((visibility("default"))) ravik::finetuning::stack::FinetuneStack*
ravik_finetune_stack_v5() {
  // Built on the first call and shared by later ones; the caller gets a pointer it must not
  // delete.
  static ravik::finetuning::stack::TorchFinetuneStack stack;
  return &stack;
}
