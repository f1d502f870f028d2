/*
 * Runs one fine-tuning job from settings to a finished run folder. The constructor checks the
 * settings, clears leftovers and claims a locked work folder. train() then turns shuffled record
 * indices into stacked tensors, adds up gradients over groups of batches and updates the weights,
 * writing checkpoints inside the work folder. save_model() writes the model there too and renames
 * the whole folder to its final name, so it belongs after train(). The member work_folder_ carries
 * the state between these stages: while it is non-empty the destructor deletes that folder, and
 * once it is cleared a second save is refused.
 */
#include "ravik/finetuning/stack/training_loop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "ravik/finetuning/stack/decoder_lm.h"

namespace ravik::finetuning::stack {
namespace {

// The message argument is built before the call even when the condition holds, so it must not use
// anything that the condition is there to prove, such as an iterator that may be the end.
void require(bool condition, const std::string& message) {
  if (!condition) throw std::invalid_argument(message);
}

// Rounds up, so a partly filled last batch or group still counts: 10 records in batches of 4 give
// (10 + 3) / 4 = 3. The denominator must be at least 1, which the constructor ensures for both
// callers' settings.
int ceil_div(std::size_t numerator, std::size_t denominator) {
  return static_cast<int>((numerator + denominator - 1) / denominator);
}

// The example order is shuffled the same way in every run, so runs can be repeated exactly.
constexpr std::uint32_t kShuffleSeed = 42;

// A run writes into a hidden work folder that holds a lock while the run lives, and renames it
// into place once the model is saved: a run that fails or is killed leaves no run folder behind.
// The work folder of a run that died without cleaning up is unlocked, and the next run removes it.
constexpr const char* kWorkFolderPrefix = ".incomplete-";

// Reads errno for the reason, so callers must reach it before another call overwrites errno, or
// put a saved value back first.
[[noreturn]] void raise_file_error(const std::string& what, const std::filesystem::path& path) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// The lock of a work folder, held on an open descriptor of the folder itself.
int lock_folder(const std::filesystem::path& folder) {
  // O_NOFOLLOW refuses a symbolic link in the folder's place, and O_CLOEXEC keeps a program
  // started by this process from inheriting the descriptor and holding the lock past the run's
  // end.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // LOCK_NB makes this return at once instead of waiting for a live run to finish. The caller gets
  // -1 both when the folder is held and when it can't be opened.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Held while a run makes and locks its work folder and while abandoned ones are swept, so that a
// folder seen unlocked under it has no live run: the one that made it is gone.
class WorkFoldersMade {
 public:
  // Locks the output folder itself, so runs sharing it take turns here. Unlike lock_folder this
  // waits for the lock, since holders keep it just for the setup in the constructor of the
  // training loop.
  explicit WorkFoldersMade(const std::filesystem::path& output_dir)
      : fd_(::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) raise_file_error("Could not open", output_dir);
    // A signal can interrupt the wait, which is then simply resumed. On another error the
    // descriptor is closed by hand, because the destructor does not run for an object whose
    // constructor throws, and errno is kept across that close for the message.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int cause = errno;
        ::close(fd_);
        errno = cause;
        raise_file_error("Could not lock", output_dir);
      }
    }
  }
  // Closing the descriptor also releases the lock.
  ~WorkFoldersMade() { ::close(fd_); }
  WorkFoldersMade(const WorkFoldersMade&) = delete;
  WorkFoldersMade& operator=(const WorkFoldersMade&) = delete;

 private:
  int fd_;
};

// The caller must hold WorkFoldersMade. Without it, a folder that another run has just created but
// not yet locked would look abandoned and be deleted here. Errors are collected rather than thrown
// where an error code is passed, so a leftover that can't be removed does not by itself stop the
// new run.
void remove_abandoned_work_folders(const std::filesystem::path& output_dir) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(output_dir, error)) {
    if (!entry.path().filename().string().starts_with(kWorkFolderPrefix) || entry.is_symlink(error) ||
        !entry.is_directory(error)) {
      continue;
    }
    const int fd = lock_folder(entry.path());
    if (fd < 0) continue;  // a live run's
    std::filesystem::remove_all(entry.path(), error);
    ::close(fd);
  }
}

// The name "<base model folder name>-<lora|full>-<UTC time>" a run's folder takes.
std::string run_folder_stem(const TorchCausalLm& model) {
  // UTC keeps the names in time order whatever the machine's time zone. The stamp takes 15
  // characters and a terminator, well inside the buffer.
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const auto base_name = std::filesystem::path(model.base_folder()).filename().string();
  return base_name + (model.adapter() ? "-lora-" : "-full-") + stamp;
}

// Moves the work folder to `stem` in its folder, with a counter when a run of the same second
// holds that name already; an existing folder is never replaced.
std::string move_into_place(const std::filesystem::path& work_folder, const std::string& stem) {
  const auto output_dir = work_folder.parent_path();
  auto folder = output_dir / stem;
  // RENAME_NOREPLACE makes the check for an existing name and the move one atomic step, so two
  // runs finishing together can't both take it. With "m-full-T" taken, the loop tries
  // "m-full-T-2", then "m-full-T-3". Errors other than EEXIST would not go away with a new name,
  // so they end the loop.
  for (int counter = 2; ::renameat2(AT_FDCWD, work_folder.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0;
       ++counter) {
    if (errno != EEXIST) raise_file_error("Could not move the trained model to", folder);
    folder = output_dir / (stem + "-" + std::to_string(counter));
  }
  return folder.string();
}

// The run's stop check is the model's for as long as the run trains, however the run ends.
class StopCheckInstalled {
 public:
  // Keeps a reference to the module, which must outlive this object. The destructor clears the
  // hook also when an exception leaves train(), so the model does not keep a callback belonging to
  // a finished run.
  StopCheckInstalled(DecoderLm& module, std::function<void()> check) : module_(module) {
    module_->between_layers = std::move(check);
  }
  ~StopCheckInstalled() { module_->between_layers = nullptr; }
  StopCheckInstalled(const StopCheckInstalled&) = delete;
  StopCheckInstalled& operator=(const StopCheckInstalled&) = delete;

 private:
  DecoderLm& module_;
};

// The record fields that collate turns into tensors. Others are dropped when remove_unused_columns
// is set and refused when it is not.
bool taken_by_model(const std::string& field) {
  return field == "input_ids" || field == "attention_mask" || field == "labels";
}

}  // namespace

TorchTrainingLoop::TorchTrainingLoop(std::shared_ptr<TorchCausalLm> model, TrainingSettings settings,
                                     std::shared_ptr<const TrainingDataset> dataset,
                                     std::shared_ptr<BpeTokenizer> tokenizer)
    : model_(std::move(model)), settings_(std::move(settings)), dataset_(std::move(dataset)), tokenizer_(std::move(tokenizer)) {
  // All settings are checked before the file system is touched, so a refused job creates no
  // folders.
  require(model_ != nullptr, "The training loop needs a model");
  require(dataset_ != nullptr, "The training loop needs training data");
  require(!settings_.output_dir.empty(), "The training settings name no output folder");
  require(settings_.num_train_epochs >= 0, "num_train_epochs must not be negative");
  require(settings_.per_device_train_batch_size >= 1, "per_device_train_batch_size must be at least 1");
  require(settings_.gradient_accumulation_steps >= 1, "gradient_accumulation_steps must be at least 1");
  require(settings_.learning_rate >= 0.0, "learning_rate must not be negative");
  require(settings_.warmup_steps >= 0, "warmup_steps must not be negative");
  require(settings_.logging_steps >= 1, "logging_steps must be at least 1");
  require(settings_.save_steps >= 1, "save_steps must be at least 1");
  require(settings_.evaluation_strategy == "no", "This stack has no evaluation: evaluation_strategy must be \"no\"");
  require(settings_.save_strategy == "no" || settings_.save_strategy == "steps",
          "save_strategy must be \"no\" or \"steps\", not \"" + settings_.save_strategy + "\"");
  require(!settings_.load_best_model_at_end, "load_best_model_at_end needs evaluation, which this stack does not do");
  std::filesystem::create_directories(settings_.output_dir);
  // Held to the end of the constructor, covering the sweep, the creation of the work folder and
  // its locking. Releasing it earlier would let another run sweep the new folder before its lock
  // is taken.
  const WorkFoldersMade made(settings_.output_dir);
  remove_abandoned_work_folders(settings_.output_dir);
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which
  // afterwards holds the real path.
  auto pattern = (std::filesystem::path(settings_.output_dir) / (std::string(kWorkFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) raise_file_error("Could not create a work folder in", settings_.output_dir);
  work_folder_ = pattern;
  work_lock_ = lock_folder(work_folder_);
  // The destructor won't run when the constructor throws, so the new folder is removed here. errno
  // is saved because the removal may change it.
  if (work_lock_ < 0) {
    const int cause = errno;
    std::error_code ignored;
    std::filesystem::remove_all(work_folder_, ignored);
    errno = cause;
    raise_file_error("Could not lock the work folder", work_folder_);
  }
}

// Deletes while the lock is still held, so another run's sweep does not take up the same folder
// meanwhile. Errors are ignored because a destructor must not throw. After a successful save_model
// the path is empty and just the lock is released.
TorchTrainingLoop::~TorchTrainingLoop() {
  std::error_code ignored;
  if (!work_folder_.empty()) std::filesystem::remove_all(work_folder_, ignored);
  ::close(work_lock_);
}

// Builds one row per record and stacks the rows into tensors of batch size by sequence length.
// Nothing is padded here: each row is compared with the first one, and unequal lengths are refused
// with a readable message before torch::stack would fail on them.
TorchTrainingLoop::Batch TorchTrainingLoop::collate(const std::vector<std::size_t>& indices) const {
  std::vector<torch::Tensor> input_ids, attention_mask, labels;
  const auto as_tensor = [](const std::vector<std::int64_t>& row) { return torch::tensor(row, torch::kLong); };
  for (const auto index : indices) {
    const auto& record = (*dataset_)[index];
    for (const auto& [field, values] : record) {
      require(taken_by_model(field) || settings_.remove_unused_columns,
              "The model does not take the record field \"" + field + "\"");
    }
    const auto ids = record.find("input_ids");
    const auto mask = record.find("attention_mask");
    const auto targets = record.find("labels");
    require(ids != record.end(), "Training record " + std::to_string(index) + " has no input_ids");
    require(targets != record.end(), "Training record " + std::to_string(index) + " has no labels, so there is no loss to train on");
    input_ids.push_back(as_tensor(ids->second));
    // A record without a mask counts as having no padding, so each of its positions gets a 1.
    attention_mask.push_back(mask != record.end() ? as_tensor(mask->second) : torch::ones_like(input_ids.back()));
    labels.push_back(as_tensor(targets->second));
    require(attention_mask.back().sizes() == input_ids.back().sizes() && labels.back().sizes() == input_ids.back().sizes(),
            "The fields of training record " + std::to_string(index) + " differ in length");
    require(input_ids.back().sizes() == input_ids.front().sizes(),
            "The records of one batch differ in length; pad them to one length");
  }
  return {torch::stack(input_ids), torch::stack(attention_mask), torch::stack(labels)};
}

// `step` counts the updates already made, from 0. With a rate of 0.001, 4 warm-up steps and 10 in
// total, step 0 gives 0.00025, steps 3 and 4 give the full 0.001, and step 9 gives 0.001 * 1 / 6.
// With no warm-up the first branch is not taken, so it can't divide by zero; the max calls cover a
// warm-up as long as the run or longer.
double TorchTrainingLoop::learning_rate_at(int step, int total_steps) const {
  const int warmup = settings_.warmup_steps;
  if (step < warmup) return settings_.learning_rate * (step + 1) / warmup;
  return settings_.learning_rate * std::max(0, total_steps - step) / std::max(1, total_steps - warmup);
}

TrainOutput TorchTrainingLoop::train() {
  require(!dataset_->empty(), "The training dataset is empty");
  auto& module = model_->module();
  std::vector<torch::Tensor> trainable;
  for (const auto& parameter : module->parameters()) {
    if (parameter.requires_grad()) trainable.push_back(parameter);
  }
  require(!trainable.empty(), "The model has no trainable weights");
  const std::size_t batch_size = settings_.per_device_train_batch_size;
  const int accumulation = settings_.gradient_accumulation_steps;
  const int batches = ceil_div(dataset_->size(), batch_size);
  // Groups do not run across epochs, so rounding up happens per epoch: 3 batches with accumulation
  // 2 make 2 updates, and 3 epochs make 6. The learning rate schedule and the progress reports
  // rely on this matching the updates made below.
  const int total_steps = ceil_div(batches, accumulation) * settings_.num_train_epochs;
  torch::optim::AdamW optimizer(trainable,
                                torch::optim::AdamWOptions(settings_.learning_rate).weight_decay(settings_.weight_decay));
  std::vector<std::size_t> order(dataset_->size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 shuffler(kShuffleSeed);
  module->train();
  const StopCheckInstalled stop_check(module, settings_.check_stop);
  int global_step = 0;
  // Three running sums of the same batch losses: the window is reset at each log entry, the step
  // sum at each weight update, and the total lasts for the whole run.
  double window_loss = 0.0, total_loss = 0.0, step_loss = 0.0, final_loss = 0.0;
  int window_batches = 0, total_batches = 0, step_batches = 0;
  if (settings_.on_step) settings_.on_step(0, total_steps);
  for (int epoch = 0; epoch < settings_.num_train_epochs; ++epoch) {
    // The generator and the order carry over from the previous epoch, so epochs differ from one
    // another while the whole sequence stays repeatable.
    std::shuffle(order.begin(), order.end(), shuffler);
    for (int batch = 0; batch < batches; ++batch) {
      const auto first = order.begin() + static_cast<std::ptrdiff_t>(batch * batch_size);
      // The last batch may be short: with 10 records in batches of 4, the third covers positions 8
      // and 9.
      const auto last = order.begin() + static_cast<std::ptrdiff_t>(std::min(dataset_->size(), (batch + 1) * batch_size));
      const auto inputs = collate({first, last});
      const auto loss = causal_lm_loss(module->forward(inputs.input_ids, inputs.attention_mask), inputs.labels);
      (loss / accumulation).backward();
      // Taken from the undivided loss, so reported figures do not shrink as accumulation grows.
      // The division above is there because backward() adds to the gradients, which makes a full
      // group's sum an average.
      const double value = loss.item<double>();
      window_loss += value;
      total_loss += value;
      step_loss += value;
      ++window_batches;
      ++total_batches;
      ++step_batches;
      // Updates the weights after each full group and also at the epoch's last batch, so leftover
      // gradients don't leak into the next epoch.
      if ((batch + 1) % accumulation != 0 && batch + 1 != batches) continue;
      // Clipping comes after the whole group has been added up, so the limit applies to the
      // gradient the optimizer really uses.
      torch::nn::utils::clip_grad_norm_(trainable, settings_.max_grad_norm);
      // Must be read before global_step is raised, as the schedule counts from 0.
      const double learning_rate = learning_rate_at(global_step, total_steps);
      for (auto& group : optimizer.param_groups()) {
        static_cast<torch::optim::AdamWOptions&>(group.options()).lr(learning_rate);
      }
      optimizer.step();
      // Gradients are cleared here rather than per batch, since they have to survive from one
      // batch of a group to the next.
      optimizer.zero_grad();
      ++global_step;
      final_loss = step_loss / step_batches;
      step_loss = 0.0;
      step_batches = 0;
      if (settings_.on_step) settings_.on_step(global_step, total_steps);
      if (global_step % settings_.logging_steps == 0) {
        history_.push_back({global_step, window_loss / window_batches, learning_rate});
        if (settings_.on_log) settings_.on_log(history_.back());
        window_loss = 0.0;
        window_batches = 0;
      }
      if (settings_.save_strategy == "steps" && global_step % settings_.save_steps == 0) {
        // Checkpoints lie inside the work folder, so they move along with the final model and are
        // deleted with the folder if the run is never saved.
        save_into((std::filesystem::path(work_folder_) / ("checkpoint-" + std::to_string(global_step))).string());
      }
    }
  }
  module->eval();
  // With zero epochs no batch is seen, and the guard returns an average of 0 instead of dividing
  // by zero.
  return {global_step, total_batches > 0 ? total_loss / total_batches : 0.0, final_loss};
}

// Filesystem errors derive from std::system_error and are reworded here; other exceptions from
// saving pass through unchanged.
void TorchTrainingLoop::save_into(const std::string& folder) const {
  try {
    model_->save(folder);
    if (tokenizer_) tokenizer_->save(folder);
  } catch (const std::system_error& error) {
    // The folder a user can free or fix; the work folder inside it is gone by the time they read this.
    throw std::runtime_error("Could not save the trained model in " + settings_.output_dir + ": " +
                             error.code().message());
  }
}

// The path is cleared last, so if saving or moving throws, the destructor still cleans up. The
// lock belongs to the open folder and not to its name, so it stays held through the rename until
// this object is destroyed.
void TorchTrainingLoop::save_model() {
  if (work_folder_.empty()) throw std::logic_error("The model of this run is saved already in " + run_folder_);
  save_into(work_folder_);
  run_folder_ = move_into_place(work_folder_, run_folder_stem(*model_));
  work_folder_.clear();
}

}  // namespace ravik::finetuning::stack
