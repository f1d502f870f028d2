// LoRA training steps of the stack, to compare with tools/finetune_bench.py by hand:
//   finetune_bench --model DIR [--steps N] [--length L]
// Unless OMP_NUM_THREADS and OMP_WAIT_POLICY are set, it picks them as a fine-tuning job does.
// One step: four batches of one sequence (gradient accumulation), LoRA r 16 / alpha 32 /
// dropout 0.1 on q/k/v/o, AdamW at 5e-5, clipping at 1.0, on the same token ids as the script.

#include <sys/resource.h>
#include <torch/torch.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ravik/finetuning/openmp_defaults.h"
#include "ravik/finetuning/stack/torch_model.h"
#include "ravik/finetuning/stack/training_loop.h"

namespace {

using namespace ravik::finetuning::stack;

constexpr int kAccumulation = 4;

std::shared_ptr<TrainingDataset> token_ids(int count, int length, std::int64_t vocab,
                                           std::uint64_t& state) {
  auto records = std::make_shared<TrainingDataset>();
  for (int i = 0; i < count; ++i) {
    std::vector<std::int64_t> row;
    for (int t = 0; t < length; ++t) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      row.push_back(static_cast<std::int64_t>((state >> 33) % static_cast<std::uint64_t>(vocab)));
    }
    records->push_back({{"input_ids", row}, {"labels", row}});
  }
  return records;
}

}  // namespace

int main(int argc, char** argv) {
  // libtorch is linked here, so its OpenMP runtime read the environment before main: start
  // again with the settled variables in place.
  if (ravik::finetuning::settle_openmp_defaults()) {
    ::execv("/proc/self/exe", argv);
    std::perror("finetune_bench: cannot restart itself");
    return 1;
  }
  std::string folder;
  int steps = 5, length = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--model")
      folder = argv[i + 1];
    else if (name == "--steps")
      steps = std::atoi(argv[i + 1]);
    else if (name == "--length")
      length = std::atoi(argv[i + 1]);
  }
  if (folder.empty() || steps < 1 || length < 2) {
    std::fprintf(stderr, "usage: finetune_bench --model DIR [--steps N] [--length L]\n");
    return 2;
  }
  try {
    LoraSettings adapter;
    adapter.rank = 16;
    adapter.alpha = 32;
    adapter.dropout = 0.1;
    adapter.target_modules = {"q_proj", "k_proj", "v_proj", "o_proj"};
    ModelLoadOptions options;
    options.training = PlannedTraining{true, adapter.rank, adapter.target_modules, 1, length};
    auto model = TorchCausalLm::load(folder, options)->with_adapter(adapter);
    TrainingSettings settings;
    settings.output_dir = std::filesystem::temp_directory_path() / "finetune_bench";
    settings.num_train_epochs = 1;
    settings.per_device_train_batch_size = 1;
    settings.gradient_accumulation_steps = kAccumulation;
    settings.save_strategy = "no";
    std::uint64_t state = 12345;
    const auto vocab = model->module()->config().vocab_size;
    const auto warm_up = token_ids(kAccumulation, length, vocab, state);
    const auto measured = token_ids(steps * kAccumulation, length, vocab, state);
    TorchTrainingLoop(model, settings, warm_up, nullptr).train();
    const auto start = std::chrono::steady_clock::now();
    const auto output = TorchTrainingLoop(model, settings, measured, nullptr).train();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "{\"side\": \"c++\", \"threads\": %d, \"steps\": %d, \"length\": %d, \"steps_per_second\": "
        "%.4f, "
        "\"peak_rss_mb\": %ld, \"wait_policy\": \"%s\"}\n",
        torch::get_num_threads(), output.global_step, length, output.global_step / elapsed.count(),
        usage.ru_maxrss / 1024, std::getenv("OMP_WAIT_POLICY"));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "finetune_bench: %s\n", error.what());
    return 1;
  }
}
