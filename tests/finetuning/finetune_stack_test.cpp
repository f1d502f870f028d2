// The libtorch-backed stack, reached the way the program reaches it: through the loaded module,
// on tiny checkpoints that the tests write; logits are read through lm_probe.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravik/base/json_text.h"
#include "ravik/base/paths.h"
#include "ravik/base/process.h"
#include "ravik/finetuning/stack_interface.h"
#include "ravik/finetuning/stack_loader.h"
#include "ravik/finetuning/trainers/home_tuner.h"
#include "tests/finetuning/tiny_checkpoint.h"
#include "tests/support/scratch_dir.h"

namespace ravik::finetuning::stack {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::ScratchDir;
using testing_support::TinyCheckpointOptions;
using testing_support::write_tiny_checkpoint;

using Weights = std::map<std::string, std::vector<float>>;

// Builds checkpoint options from the four things these tests vary; fields not set here keep the
// defaults of TinyCheckpointOptions. Keys in extra_config go on top of the generated config.json,
// so {"rope_scaling": ...} changes that one setting and leaves the rest of the tiny model alone.
TinyCheckpointOptions tiny(const std::string& model_type, const std::string& dtype = "F32", int shards = 1,
                           const Json& extra_config = Json::object()) {
  TinyCheckpointOptions options;
  options.model_type = model_type;
  options.dtype = dtype;
  options.shards = shards;
  options.extra_config = extra_config;
  return options;
}

// In memory an adapter matrix is named after its layer and ends in lora_A or lora_B, as in
// model.layers.0.self_attn.q_proj.lora_A. The saved file adds a prefix and a ".weight" suffix, so
// this test does not fit names read from a safetensors header.
bool is_adapter_weight(const std::string& name) { return name.ends_with("lora_A") || name.ends_with("lora_B"); }

// Takes a snapshot of one half of the parameters: the LoRA matrices when adapter is true, all the
// others when it is false. Comparing two snapshots with == compares names and exact float values
// with no tolerance, which is what the "base is untouched" and "reloads identically" checks rely
// on.
Weights weights_of(const CausalLanguageModel& model, bool adapter) {
  Weights weights;
  for (auto& parameter : model.named_parameters()) {
    if (is_adapter_weight(parameter.name) == adapter) weights[parameter.name] = std::move(parameter.values);
  }
  return weights;
}

// Keeps the order of named_parameters, because one test checks which name comes first.
std::vector<std::string> trainable_names(const CausalLanguageModel& model) {
  std::vector<std::string> names;
  for (const auto& parameter : model.named_parameters()) {
    if (parameter.trainable) names.push_back(parameter.name);
  }
  return names;
}

// The adapter a LoRA job applies.
LoraSettings job_adapter() {
  // In plain LoRA scaling these values give alpha / rank = 32 / 16 = 2, the factor that the
  // rank-stabilised variants further down are compared with.
  LoraSettings settings;
  settings.rank = 16;
  settings.alpha = 32;
  settings.dropout = 0.1;
  settings.target_modules = {"q_proj", "v_proj", "k_proj", "o_proj"};
  return settings;
}

// The settings a job trains with; the learning rate is the test's own.
TrainingSettings job_settings(const std::string& output_dir, double learning_rate) {
  // With one record per batch and four batches per update, 40 records give 10 updates an epoch and
  // 30 in three epochs, logged at steps 10, 20 and 30. No run with these settings gets past the
  // 100 warmup steps or as far as the first periodic save at 500.
  TrainingSettings settings;
  settings.output_dir = output_dir;
  settings.num_train_epochs = 3;
  settings.per_device_train_batch_size = 1;
  settings.gradient_accumulation_steps = 4;
  settings.learning_rate = learning_rate;
  settings.warmup_steps = 100;
  settings.logging_steps = 10;
  settings.save_steps = 500;
  settings.remove_unused_columns = false;
  return settings;
}

// Turns each text into one training record. The tokenizer needs its pad token set first, which is
// why callers get it from padded_tokenizer. Labels are the input ids themselves, not shifted here,
// and HomeTuner's own dataset is checked for the same equality.
std::shared_ptr<const TrainingDataset> records_of(Tokenizer& tokenizer, const std::vector<std::string>& texts) {
  const auto encoding = tokenizer.encode(texts, {512, true, true});
  auto records = std::make_shared<TrainingDataset>();
  for (std::size_t row = 0; row < encoding.at("input_ids").rows; ++row) {
    records->push_back({{"input_ids", encoding.at("input_ids").row(row)},
                        {"attention_mask", encoding.at("attention_mask").row(row)},
                        {"labels", encoding.at("input_ids").row(row)}});
  }
  return records;
}

// One finished run of the probe program; output stays JSON null unless the exit code was 0.
struct Probe {
  process::Result result;
  Json output;
};

// Runs the probe as a separate process, so what it reports comes from the files on disk and not
// from a model this test still holds in memory. Standard output is parsed only on success, since
// the refusal tests expect failing runs that need not print JSON.
Probe run_probe(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {RAVIK_LM_PROBE};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Probe probe{process::run(argv), nullptr};
  if (probe.result.exit_code == 0) probe.output = Json::parse(probe.result.stdout_text);
  return probe;
}

// Evaluates comma-separated token ids on a model folder, with an adapter folder on top if one is
// given. A failed probe is recorded with EXPECT because the fatal ASSERT macros cannot be used in
// a function that returns a value. Results compared with == must agree in every reported field,
// not just in last_logits.
Json logits(const std::string& model, const std::string& ids, const std::optional<std::string>& adapter = std::nullopt) {
  std::vector<std::string> arguments = {"logits", "--model", model, "--ids", ids};
  if (adapter) arguments.insert(arguments.end(), {"--adapter", *adapter});
  auto probe = run_probe(arguments);
  EXPECT_EQ(probe.result.exit_code, 0) << probe.result.stderr_text;
  return probe.output;
}

// Gives the greatest absolute gap between two last_logits arrays, or 0 if the first is empty. The
// loop runs to the length of the first, so the second must be at least as long; the golden test
// asserts equal sizes before it calls this.
double largest_difference(const Json& first, const Json& second) {
  double largest = 0.0;
  for (std::size_t j = 0; j < first["last_logits"].size(); ++j) {
    largest = std::max(largest, std::abs(first["last_logits"][j].get<double>() - second["last_logits"][j].get<double>()));
  }
  return largest;
}

// A safetensors file begins with an 8-byte little-endian length and then that many bytes of JSON.
// The length is read straight into an integer, which assumes a little-endian host. Tensor data
// after the header is not read.
Json safetensors_header(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t length = 0;
  in.read(reinterpret_cast<char*>(&length), 8);
  std::string header(length, '\0');
  in.read(header.data(), static_cast<std::streamsize>(length));
  return Json::parse(header);
}

// GoogleTest builds a new fixture for each test, so the scratch folder is new each time while the
// stack is shared by all tests in the process. Checkpoint names therefore need to be distinct only
// within one test.
class FinetuneStackTest : public ::testing::Test {
 protected:
  FinetuneStack& stack = load_finetune_stack();
  ScratchDir scratch;

  std::string checkpoint(const std::string& name, const TinyCheckpointOptions& options = {}) {
    return write_tiny_checkpoint(scratch / name, options);
  }
  // Reuses the end-of-text token for padding, so texts of different lengths can be encoded as one
  // batch without adding a token to the vocabulary.
  std::shared_ptr<Tokenizer> padded_tokenizer(const std::string& folder) {
    auto tokenizer = stack.load_tokenizer(folder);
    tokenizer->set_pad_token(tokenizer->eos_token());
    return tokenizer;
  }
};

// The fixture member holds the result of an earlier call, so equal addresses show that a second
// call hands back the same object.
TEST_F(FinetuneStackTest, TheModuleLoadsOnce) { EXPECT_EQ(&load_finetune_stack(), &stack); }

TEST_F(FinetuneStackTest, AModuleThatCannotBeLoadedIsReportedWithEveryPlaceTried) {
  const auto missing = scratch / "missing.so";
  const auto not_a_library = scratch.write("garbage.so", "not a library");
  Dl_info c_library{};
  // The path of the C library that provides strlen is looked up at run time. It is a genuine
  // shared library that opens without trouble but does not export the stack's entry point, which
  // gives a third kind of failure beside a missing file and a file that is not a library.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::strlen), &c_library), 0);
  const std::string without_entry_point = c_library.dli_fname;
  try {
    // All three candidates fail for different reasons, and the single exception has to mention
    // each path, so a loader that kept only the last error would not pass.
    open_stack_module({missing, not_a_library, without_entry_point});
    ADD_FAILURE() << "a stack was found";
  } catch (const StackUnavailableError& error) {
    const std::string message = error.what();
    EXPECT_THAT(message, ::testing::StartsWith("The local fine-tuning module libravik_finetune.so could not be loaded ("));
    EXPECT_THAT(message, HasSubstr(missing + ": not found"));
    EXPECT_THAT(message, HasSubstr(not_a_library));
    EXPECT_THAT(message,
                HasSubstr(without_entry_point + ": no entry point ravik_finetune_stack_v5"));
  }
}

TEST_F(FinetuneStackTest, TheProgramsHelpNeverLoadsLibtorch) {
  process::Options options;
  // This makes the glibc loader write its library searches and initialiser calls to standard
  // error, so libtorch would show up by name if the program were linked to it or opened it. The
  // variable is set for the child process only.
  options.extra_env = {{"LD_DEBUG", "libs"}};
  const auto result = process::run({RAVIK_BINARY, "--help"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.stderr_text, HasSubstr("calling init"));  // the loader did report its work
  EXPECT_THAT(result.stderr_text, ::testing::Not(HasSubstr("libtorch")));
}

TEST_F(FinetuneStackTest, BothArchitecturesGiveTheSameLogitsFromEveryStoredForm) {
  for (const std::string model_type : {"llama", "qwen2"}) {
    const auto whole = checkpoint(model_type + "-whole", tiny(model_type));
    const auto sharded = checkpoint(model_type + "-sharded", tiny(model_type, "F32", 3));
    const auto bf16 = checkpoint(model_type + "-bf16", tiny(model_type, "BF16"));
    const auto reference = logits(whole, "1,2,3,258,5");
    ASSERT_EQ(reference["vocab_size"], testing_support::kTinyVocab);
    ASSERT_EQ(reference["n_positions"], 5);
    // Splitting the same F32 tensors over three files must not change a single bit of the result,
    // hence exact equality.
    EXPECT_EQ(logits(sharded, "1,2,3,258,5"), reference) << model_type;
    const auto rounded = logits(bf16, "1,2,3,258,5");
    // BF16 keeps far fewer significand bits than F32, so the logits have to move a little.
    // Identical values would mean the rounded weights were never used; a gap of 0.05 or more would
    // mean they were misread.
    EXPECT_NE(rounded, reference) << model_type;
    EXPECT_LT(largest_difference(rounded, reference), 0.05) << model_type;

    // LoRA targets name the checkpoint's own layers.
    const auto adapted = stack.apply_lora(stack.load_causal_lm(whole, {}), job_adapter());
    // Two layers, four target modules in each and two matrices per module make 16 trainable
    // tensors; the base weights must not be among them.
    EXPECT_EQ(trainable_names(*adapted).size(), 2u * 4u * 2u) << model_type;
    EXPECT_EQ(trainable_names(*adapted).front(), "model.layers.0.self_attn.q_proj.lora_A") << model_type;
  }
}

// Figures from an independent forward pass (tools/golden_logits.py, run by hand) over the same
// closed-form weights: comparing the stack only with itself would pass an error it makes every
// time, in attention, rotary positions, the MLP, tied embeddings or an adapter's scaling.
TEST_F(FinetuneStackTest, LogitsAgreeWithAnIndependentForwardPass) {
  std::ifstream in(std::string(RAVIK_FIXTURES_DIR) + "/finetuning/golden_logits.json");
  const auto golden = Json::parse(in);
  const double adapter_scale = golden["adapter_scale"];
  for (const auto& expected : golden["cases"]) {
    const std::string name = expected["name"];
    // The case's own config doubles as the extra config, so the checkpoint has the same shapes and
    // options that the stored figures were computed with.
    TinyCheckpointOptions options = tiny(expected["config"]["model_type"], "F32", 1, expected["config"]);
    // Weights come from a formula, so the independent tool can produce the same values without
    // sharing a weights file with this test.
    options.closed_form = true;
    options.scale = golden["weight_scale"];
    // The address difference is the position of the case within the JSON array, whose elements lie
    // side by side, so the folders are named golden-0, golden-1 and so on.
    const auto folder = checkpoint("golden-" + std::to_string(&expected - &golden["cases"][0]), options);

    std::optional<std::string> adapter;
    // A case without an adapter leaves this optional empty, and the probe then evaluates the base
    // model alone.
    if (!expected["adapter"].is_null()) {
      adapter = folder + "-adapter";
      std::filesystem::create_directories(*adapter);
      auto adapter_config = expected["adapter"];
      adapter_config["base_model_name_or_path"] = folder;
      testing_support::write_json_file(*adapter + "/adapter_config.json", adapter_config);
      const std::int64_t rank = adapter_config["r"];
      std::vector<testing_support::NamedValues> tensors;
      for (const auto& [weight, shape] : testing_support::tiny_weight_shapes(expected["config"])) {
        // For model.layers.0.self_attn.q_proj.weight this leaves model.layers.0.self_attn.q_proj,
        // and the part after the last dot, q_proj, is what target_modules lists.
        const auto layer = weight.substr(0, weight.size() - std::string(".weight").size());
        const auto module = layer.substr(layer.rfind('.') + 1);
        const auto& targets = adapter_config["target_modules"];
        // Only two-dimensional weights get an adapter pair. One-dimensional tensors are dropped by
        // their shape, so it does not matter what the fixed-length cut above made of their names.
        if (shape.size() != 2 || std::find(targets.begin(), targets.end(), module) == targets.end()) continue;
        const auto a = "base_model.model." + layer + ".lora_A.weight";
        const auto b = "base_model.model." + layer + ".lora_B.weight";
        // A maps the layer's inputs down to the rank and B maps the rank up to its outputs, so A
        // is rank x shape[1], B is shape[0] x rank, and B times A has the shape of the weight. The
        // formula is given the full stored key, so renaming a key here would also change what is
        // passed to it.
        tensors.push_back({a, {rank, shape[1]}, testing_support::closed_form_values(a, rank * shape[1], adapter_scale)});
        tensors.push_back({b, {shape[0], rank}, testing_support::closed_form_values(b, shape[0] * rank, adapter_scale)});
      }
      // If no layer matched the targets, the adapter file would be empty and the case would no
      // longer exercise the adapter.
      ASSERT_FALSE(tensors.empty()) << name;
      testing_support::write_test_safetensors(*adapter + "/adapter_model.safetensors", tensors, "F32");
    }

    std::string ids;
    for (const auto& id : expected["ids"]) ids += (ids.empty() ? "" : ",") + std::to_string(id.get<int>());
    const auto actual = logits(folder, ids, adapter);
    ASSERT_EQ(actual["last_logits"].size(), expected["last_logits"].size()) << name;
    EXPECT_LT(largest_difference(actual, expected), 1e-5) << name;
    // These summary figures are larger in magnitude than single logits can be expected to be, so
    // they get a wider tolerance of 1e-4.
    for (const auto* sum : {"sum", "abs_sum", "weighted"}) {
      EXPECT_NEAR(actual["checksum"][sum].get<double>(), expected["checksum"][sum].get<double>(), 1e-4) << name << " " << sum;
    }
  }
}

TEST_F(FinetuneStackTest, Llama3RopeScalingMovesOnlyLaterPositions) {
  const Json scaling = {{"rope_type", "llama3"}, {"factor", 8.0}, {"low_freq_factor", 1.0},
                        {"high_freq_factor", 4.0}, {"original_max_position_embeddings", 16}};
  const auto plain = checkpoint("plain");
  const auto scaled = checkpoint("scaled", tiny("llama", "F32", 1, {{"rope_scaling", scaling}}));
  EXPECT_EQ(logits(scaled, "7"), logits(plain, "7"));  // the first position is never rotated
  // A small positive bound is used instead of plain inequality, so the scaling has to change some
  // logit by more than 1e-6 over positions 0 to 5.
  EXPECT_GT(largest_difference(logits(scaled, "7,8,9,10,11,12"), logits(plain, "7,8,9,10,11,12")), 1e-6);
}

TEST_F(FinetuneStackTest, FoldersThatAreNotSafeOrNotUnderstoodAreRefusedWithTheReason) {
  // Writes a file from a header given as text, followed by zero bytes as tensor data. The length
  // prefix always matches the header, so a case built with it is wrong only in what the header
  // says.
  const auto write_raw = [](const std::string& path, const std::string& header, std::size_t data_bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::uint64_t length = header.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << header << std::string(data_bytes, '\0');
  };
  // Each case starts from a valid checkpoint, damages it in place through spoil and names a
  // fragment that the error message must contain.
  struct Case {
    std::string name;
    std::function<void(const std::string& folder)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"pickle only",
       [&](const std::string& folder) {
         // The good weights have to go first, so that the only weights left in the folder are the
         // ones in the refused format.
         std::filesystem::remove(folder + "/model.safetensors");
         std::ofstream(folder + "/model.pt") << "PK\x03\x04 code inside";
       },
       "(model.pt) are in a format that can carry code; only safetensors weights are loaded"},
      {"truncated",
       [](const std::string& folder) {
         const auto path = folder + "/model.safetensors";
         // The header stays whole, but the last tensor's range now ends 10 bytes beyond the data
         // that remains.
         std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);
       },
       "lies outside the data"},
      {"header longer than the file",
       [](const std::string& folder) {
         // At 100 bytes, 92 are left after the length prefix, fewer than a header for 21 tensors
         // needs, so the file ends inside its own header.
         std::filesystem::resize_file(folder + "/model.safetensors", 100);
       },
       "the header runs past the end of the file"},
      {"overlapping",
       [&](const std::string& folder) {
         // Each entry is consistent by itself, with 4 floats in 16 bytes, and the 24 data bytes
         // cover both. Only bytes 8 to 16, claimed by both tensors, are wrong.
         write_raw(folder + "/model.safetensors",
                   R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},"b":{"dtype":"F32","shape":[4],"data_offsets":[8,24]}})",
                   24);
       },
       "tensor data ranges overlap"},
      {"unknown dtype",
       [&](const std::string& folder) {
         write_raw(folder + "/model.safetensors", R"({"a":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", 8);
       },
       "unsupported dtype F64"},
      {"missing tensor",
       [&](const std::string& folder) {
         // The one tensor is valid, 32 floats in 128 bytes, so the refusal must come from
         // counting. The expected 21 is 9 tensors for each of two layers plus 3 outside the
         // layers.
         write_raw(folder + "/model.safetensors", R"({"model.norm.weight":{"dtype":"F32","shape":[32],"data_offsets":[0,128]}})", 128);
       },
       "hold 1 tensors; its config.json describes 21"},
      {"layers the weights do not have",
       [](const std::string& folder) {
         // By the same count, 4000 x 9 + 3 = 36003 tensors are described while the file still
         // holds 21.
         testing_support::write_json_file(folder + "/config.json",
                                          testing_support::tiny_config({.extra_config = {{"num_hidden_layers", 4000}}}));
       },
       "hold 21 tensors; its config.json describes 36003"},
      {"shapes the weights do not have",
       [](const std::string& folder) {
         // The tensor count still agrees at 21, so only a comparison of shapes can notice this
         // change.
         testing_support::write_json_file(folder + "/config.json",
                                          testing_support::tiny_config({.extra_config = {{"intermediate_size", 48}}}));
       },
       "has shape [32, 64], the model expects [32, 48]"},
      {"a parameter count past 64 bits",
       [](const std::string& folder) {
         // With a hidden size of 32, the embedding alone would have 2^62 x 32 = 2^67 values. In
         // wrapping 64-bit arithmetic that product is 0 and would seem to fit, so the size
         // calculation has to notice the overflow and report it as too much memory.
         testing_support::write_json_file(
             folder + "/config.json", testing_support::tiny_config({.extra_config = {{"vocab_size", std::int64_t{1} << 62}}}));
       },
       "Not enough memory for "},
      {"other architecture",
       [](const std::string& folder) {
         testing_support::write_json_file(folder + "/config.json", {{"model_type", "gpt2"}});
       },
       "model_type \"gpt2\" is not supported"},
      {"nesting that naming the value in a message would recurse through",
       [](const std::string& folder) {
         // The nested value is spliced in as text: the config's closing brace is removed, 60000
         // brackets are opened and closed, and the two final braces close rope_scaling and the
         // config. The depth limit has to stop this while the file is being read, before other
         // code walks the value.
         auto text = testing_support::tiny_config({}).dump();
         text.pop_back();
         std::ofstream(folder + "/config.json")
             << text << R"(, "rope_scaling": {"rope_type": )" << std::string(60000, '[')
             << std::string(60000, ']') << "}}";
       },
       "config.json: nests deeper than 100 levels"},
      {"other rope scaling",
       [](const std::string& folder) {
         auto config = testing_support::tiny_config({});
         // The kind of scaling is given under "type" here, where other cases use "rope_type"; the
         // message shows that this key is read as well.
         config["rope_scaling"] = {{"type", "yarn"}, {"factor", 4.0}};
         testing_support::write_json_file(folder + "/config.json", config);
       },
       "rope_scaling type yarn is not supported"},
      {"too large for memory",
       [](const std::string& folder) {
         auto config = testing_support::tiny_config({});
         // One 16384 x 65536 matrix already has 2^30 values, and the model has 512 layers. The
         // tensor count is wrong too, 4611 against 21, but the expected message shows that the
         // memory limit is reported first.
         config.update({{"hidden_size", 16384}, {"intermediate_size", 65536}, {"num_hidden_layers", 512}});
         testing_support::write_json_file(folder + "/config.json", config);
       },
       "Not enough memory for "},
  };
  // Checking a folder refuses exactly what loading it would, before anything is allocated.
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> operations = {
      {"check", [&](const std::string& folder) { stack.check_loadable(folder, {}); }},
      {"load", [&](const std::string& folder) { stack.load_causal_lm(folder, {}); }},
  };
  for (const auto& c : cases) {
    // The folder is spoilt once and then used by both operations, so the load sees exactly what
    // the check saw.
    const auto folder = checkpoint("spoilt-" + std::to_string(&c - cases.data()));
    c.spoil(folder);
    for (const auto& [operation, run] : operations) {
      try {
        run(folder);
        ADD_FAILURE() << c.name << ": " << operation << " passed";
      } catch (const std::exception& error) {
        // Both operations are held to the same message, so a check that refused for another reason
        // than the load would fail here.
        EXPECT_THAT(error.what(), HasSubstr(c.message)) << c.name << ", " << operation;
      }
    }
  }
  EXPECT_THROW(stack.load_causal_lm(scratch / "no-such-model", {}), std::runtime_error);
  EXPECT_THROW(stack.load_tokenizer(scratch / "no-such-model"), std::runtime_error);
}

TEST_F(FinetuneStackTest, TheProbeRefusesInputItCannotEvaluate) {
  const auto folder = checkpoint("probe");
  const auto empty = scratch.write("empty.txt", "");
  // Each command line has one thing wrong: an id list with an unusable entry, an empty id between
  // commas, a text file with nothing in it, a model folder that does not exist, or a tokenize
  // command without any text.
  const std::vector<std::vector<std::string>> refused = {
      {"logits", "--model", folder, "--ids", "1,264"},
      {"logits", "--model", folder, "--ids", "1,,2"},
      {"logits", "--model", folder, "--text-file", empty},
      {"logits", "--model", scratch / "nothing", "--ids", "1"},
      {"tokenize", "--model", folder},
  };
  for (const auto& arguments : refused) {
    const auto probe = run_probe(arguments);
    EXPECT_NE(probe.result.exit_code, 0) << arguments[4];
    // Exactly one newline means the user gets a single-line message and not a dump of nested
    // errors.
    EXPECT_EQ(std::count(probe.result.stderr_text.begin(), probe.result.stderr_text.end(), '\n'), 1) << probe.result.stderr_text;
  }
}

TEST_F(FinetuneStackTest, AFreshAdapterChangesNothingAndIsSavedInThePeftLayout) {
  const auto base = checkpoint("base", tiny("qwen2"));
  auto tokenizer = padded_tokenizer(base);
  const auto model = stack.apply_lora(stack.load_causal_lm(base, {}), job_adapter());
  auto settings = job_settings(scratch / "out", 1e-3);
  // With zero epochs no update is made, so what gets saved is the adapter exactly as apply_lora
  // created it.
  settings.num_train_epochs = 0;
  auto loop = stack.make_training_loop(model, settings, records_of(*tokenizer, {"ab ab"}), tokenizer);
  loop->train();
  loop->save_model();
  const auto run = loop->run_folder();
  EXPECT_EQ(paths::dirname(run), scratch / "out");
  EXPECT_THAT(paths::basename(run), ::testing::StartsWith("base-lora-"));

  // Exact equality requires the new adapter to contribute precisely zero. LoRA gets this by
  // starting B at zero, which makes B times A zero whatever A holds.
  EXPECT_EQ(logits(base, "3,256,258,9", run), logits(base, "3,256,258,9"));

  std::ifstream config_file(run + "/adapter_config.json");
  const auto config = Json::parse(config_file);
  // The path of the base is stored with the adapter; other tests load a run folder by itself and
  // depend on it.
  EXPECT_EQ(config["base_model_name_or_path"], base);
  EXPECT_EQ(config["peft_type"], "LORA");
  EXPECT_EQ(config["task_type"], "CAUSAL_LM");
  EXPECT_EQ(config["r"], 16);
  EXPECT_EQ(config["lora_alpha"], 32.0);
  EXPECT_EQ(config["lora_dropout"], 0.1);
  EXPECT_EQ(config["target_modules"], Json::array({"q_proj", "v_proj", "k_proj", "o_proj"}));
  EXPECT_EQ(config["bias"], "none");
  const auto header = safetensors_header(run + "/adapter_model.safetensors");
  // A is rank x inputs, here 16 x 32. The B matrix checked next is outputs x rank, and its 16 x 16
  // shape shows that k_proj has 16 outputs, half the hidden size of 32.
  EXPECT_EQ(header["base_model.model.model.layers.0.self_attn.q_proj.lora_A.weight"]["shape"], Json::array({16, 32}));
  EXPECT_EQ(header["base_model.model.model.layers.1.self_attn.k_proj.lora_B.weight"]["shape"], Json::array({16, 16}));
  EXPECT_EQ(header.size(), 1u + 2u * 4u * 2u);  // with the metadata entry
  EXPECT_TRUE(paths::is_regular_file(run + "/tokenizer.json"));
  EXPECT_TRUE(paths::is_regular_file(run + "/tokenizer_config.json"));
}

TEST_F(FinetuneStackTest, LoraTrainingLowersTheLossLeavesTheBaseAloneAndReloads) {
  const auto base = checkpoint("base", tiny("llama"));
  auto tokenizer = padded_tokenizer(base);
  const auto model = stack.apply_lora(stack.load_causal_lm(base, {}), job_adapter());
  // Taken after the adapter is applied but before training, from the same model object that the
  // loop goes on to train.
  const auto base_before = weights_of(*model, false);
  // Each letter always follows the same letter: learnable from the current token alone.
  std::vector<std::string> texts(40, "Input: cdefghijklmn\nOutput: cdefghijklmncdefghijklmncdefghijklmn");
  std::vector<LogEntry> reported;
  auto settings = job_settings(scratch / "out", 0.1);
  // The callback writes to a vector declared before the loop, so the vector outlives whatever the
  // loop still holds of the callback.
  settings.on_log = [&](const LogEntry& entry) { reported.push_back(entry); };
  auto loop = stack.make_training_loop(model, settings, records_of(*tokenizer, texts), tokenizer);
  const auto output = loop->train();

  // 40 records in groups of four give 10 updates an epoch, and three epochs give 30; logging every
  // 10 steps then leaves three entries.
  EXPECT_EQ(output.global_step, 30);
  const auto history = loop->log_history();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(reported.size(), 3u);
  EXPECT_EQ(history.back().step, 30);
  EXPECT_LT(history.back().loss, 0.8 * history.front().loss);
  EXPECT_LT(output.final_loss, 0.8 * history.front().loss);
  // Dropout and rounding give no excuse for a difference here: the frozen weights must be bit for
  // bit what they were.
  EXPECT_EQ(weights_of(*model, false), base_before);

  loop->save_model();
  // The run folder holds only an adapter, so loading it as a model also has to find the base
  // through adapter_config.json.
  const auto reloaded = stack.load_causal_lm(loop->run_folder(), {});
  EXPECT_EQ(weights_of(*reloaded, true), weights_of(*model, true));
  // Default load options plan no training, so even the adapter matrices come back frozen.
  EXPECT_TRUE(trainable_names(*reloaded).empty());
  // This shows that the trained adapter has a visible effect; without it, the equality on the next
  // line could hold merely because the adapter was ignored in both runs.
  EXPECT_GT(largest_difference(logits(base, "3,256,258,9", loop->run_folder()), logits(base, "3,256,258,9")), 1e-3);
  EXPECT_EQ(logits(loop->run_folder(), "3,256,258,9"), logits(base, "3,256,258,9", loop->run_folder()));
}

TEST_F(FinetuneStackTest, AdaptersMadeElsewhereAreAppliedExactlyOrRefusedByName) {
  const auto base = checkpoint("base", tiny("llama"));
  auto tokenizer = padded_tokenizer(base);
  // Eight records make two updates an epoch and six in all, enough to move the adapter well away
  // from zero.
  auto loop = stack.make_training_loop(stack.apply_lora(stack.load_causal_lm(base, {}), job_adapter()),
                                       job_settings(scratch / "out", 0.1),
                                       records_of(*tokenizer, std::vector<std::string>(8, "Input: cdef\nOutput: cdef")),
                                       tokenizer);
  loop->train();
  loop->save_model();
  const auto trained = loop->run_folder();
  // Copies the trained run and replaces top-level keys in its adapter_config.json. The weights
  // stay the same, so a change in the logits comes from how the config is read. The copied folder
  // needs a name not used before in the test.
  const auto variant = [&](const std::string& name, const Json& changes) {
    const auto folder = scratch / name;
    std::filesystem::copy(trained, folder, std::filesystem::copy_options::recursive);
    std::ifstream in(folder + "/adapter_config.json");
    auto config = Json::parse(in);
    config.update(changes);
    testing_support::write_json_file(folder + "/adapter_config.json", config);
    return folder;
  };
  const std::string ids = "3,256,258,9";
  const auto reference = logits(trained, ids);
  // The comparisons below mean something only if the adapter visibly changes the output.
  ASSERT_GT(largest_difference(reference, logits(base, ids)), 1e-3);

  // Rank-stabilised scaling is alpha / sqrt(r): alpha 8 at r 16 scales as alpha 32 does plainly.
  EXPECT_LT(largest_difference(logits(variant("rslora-same", {{"use_rslora", true}, {"lora_alpha", 8}}), ids), reference),
            1e-6);
  // Keeping alpha at 32 makes the factor 32 / sqrt(16) = 8 instead of 2, so the adapter counts
  // four times as much.
  EXPECT_GT(largest_difference(logits(variant("rslora-larger", {{"use_rslora", true}}), ids), reference), 1e-3);
  // A text target_modules is a pattern the whole layer path must match.
  EXPECT_LT(largest_difference(logits(variant("pattern", {{"target_modules", R"(model\.layers\.\d+\.self_attn\.[qkvo]_proj)"}}), ids),
                               reference),
            1e-6);

  // Each change is applied alone to a config that otherwise loads. The first uses the text
  // "q_proj", which as a whole-path pattern matches no layer, although the same word inside a list
  // would match by module name.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"target_modules", "q_proj"}}, "Target modules [q_proj] not found"},
      {{{"use_dora", true}}, "the adapter option use_dora is not supported"},
      {{{"alpha_pattern", {{"q_proj", 8}}}}, "the adapter option alpha_pattern is not supported"},
      {{{"rank_pattern", {{"q_proj", 4}}}}, "the adapter option rank_pattern is not supported"},
      {{{"modules_to_save", Json::array({"lm_head"})}}, "the adapter option modules_to_save is not supported"},
      {{{"bias", "lora_only"}}, "the adapter option bias \"lora_only\" is not supported"},
  };
  int refusal = 0;
  for (const auto& [changes, message] : refused) {
    const auto folder = variant("refused-" + std::to_string(++refusal), changes);
    try {
      stack.load_causal_lm(folder, {});
      ADD_FAILURE() << changes.dump() << ": loaded";
    } catch (const std::exception& error) {
      EXPECT_THAT(error.what(), HasSubstr(message)) << changes.dump();
      // The reason has to fit on one line, so it can be shown as it is.
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
    }
  }
  // Options at their neutral values change nothing.
  EXPECT_EQ(logits(variant("neutral", {{"use_dora", false}, {"alpha_pattern", Json::object()},
                                       {"rank_pattern", Json::object()}, {"modules_to_save", nullptr}}),
                   ids),
            reference);
}

TEST_F(FinetuneStackTest, AJobTrainingEveryWeightOfAnAdapterModelTrainsItsMergedForm) {
  const auto base = checkpoint("base", tiny("llama"));
  auto tokenizer = padded_tokenizer(base);
  auto lora = stack.make_training_loop(stack.apply_lora(stack.load_causal_lm(base, {}), job_adapter()),
                                       job_settings(scratch / "lora", 0.1),
                                       records_of(*tokenizer, std::vector<std::string>(8, "Input: cdef\nOutput: cdef")),
                                       tokenizer);
  lora->train();
  lora->save_model();
  const auto adapter = lora->run_folder();

  ModelLoadOptions every_weight;
  every_weight.training = PlannedTraining{};
  // Training every weight leaves no place for a separate adapter, so the load folds it into the
  // base weights: no lora_A or lora_B remains and each parameter is trainable.
  every_weight.training->adapter_only = false;
  const auto merged = stack.load_causal_lm(adapter, every_weight);
  EXPECT_TRUE(weights_of(*merged, true).empty());
  EXPECT_EQ(trainable_names(*merged).size(), merged->named_parameters().size());
  // Saved untrained, the merged model computes what the base with the adapter computes.
  auto settings = job_settings(scratch / "full", 0.1);
  settings.num_train_epochs = 0;
  auto untrained = stack.make_training_loop(merged, settings, records_of(*tokenizer, {"ab ab"}), tokenizer);
  untrained->train();
  untrained->save_model();
  // The folder is named after the original base although the model was loaded from an adapter's
  // run folder.
  EXPECT_THAT(paths::basename(untrained->run_folder()), ::testing::StartsWith("base-full-"));
  const std::string ids = "3,256,258,9";
  // Folding the scaled B times A into a weight rounds differently from adding its result during
  // the forward pass, so the match is close but not exact.
  EXPECT_LT(largest_difference(logits(untrained->run_folder(), ids), logits(base, ids, adapter)), 1e-4);
}

TEST_F(FinetuneStackTest, ARunFolderAppearsOnlyCompleteAndWhatDeadRunsLeftIsRemoved) {
  const auto base = checkpoint("base", tiny("llama"));
  auto tokenizer = padded_tokenizer(base);
  const auto output = scratch / "out";
  std::filesystem::create_directories(output);
  // Sorting makes the result independent of directory order. It also puts hidden names first,
  // since '.' sorts before letters, so a finished run's folder is the last entry.
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(output)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Work folders of earlier runs: one whose run died (whatever its age), one still locked.
  for (const char* name : {".incomplete-dead", ".incomplete-locked"}) {
    std::filesystem::create_directories(output + "/" + name + "/checkpoint-500");
  }
  // A flock belongs to the open file description, so this descriptor blocks a lock taken through
  // another open even within the same process. It has to stay open until the end of the test, as
  // closing it would make the folder look abandoned.
  const int held = ::open((output + "/.incomplete-locked").c_str(), O_RDONLY | O_DIRECTORY);
  // LOCK_NB makes an unexpected holder fail the test at once instead of hanging it.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  // A run that fails in training leaves nothing of its own.
  auto unlabelled = std::make_shared<TrainingDataset>(*records_of(*tokenizer, {"ab ab"}));
  // The shared dataset is const, so a copy is altered. Without labels there is no loss to compute,
  // and training fails only after the loop has been built.
  unlabelled->front().erase("labels");
  // Constructing the loop is enough to clear abandoned folders and create its own work folder; the
  // checks that follow run before train is called.
  auto failing = stack.make_training_loop(stack.apply_lora(stack.load_causal_lm(base, {}), job_adapter()),
                                          job_settings(output, 0.1), unlabelled, tokenizer);
  // The dead run's folder is gone, the live one's is kept, and the new run works in a hidden folder.
  EXPECT_FALSE(paths::exists(output + "/.incomplete-dead"));
  const auto while_running = entries();
  // The two entries are the folder locked above and the new run's own work folder.
  ASSERT_EQ(while_running.size(), 2u);
  for (const auto& name : while_running) EXPECT_THAT(name, ::testing::StartsWith(".incomplete-"));
  EXPECT_THROW(failing->train(), std::invalid_argument);
  // The loop is destroyed before the folder is listed, because a work folder may last as long as
  // its loop.
  failing.reset();
  EXPECT_EQ(entries(), (std::vector<std::string>{".incomplete-locked"}));

  auto loop = stack.make_training_loop(stack.apply_lora(stack.load_causal_lm(base, {}), job_adapter()),
                                       job_settings(output, 0.1), records_of(*tokenizer, {"ab ab"}), tokenizer);
  loop->train();
  loop->save_model();
  const auto names = entries();
  // The locked folder is still there, and the new run has exchanged its hidden name for a final
  // one, leaving no second hidden folder.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.back(), paths::basename(loop->run_folder()));
  EXPECT_TRUE(paths::is_regular_file(loop->run_folder() + "/adapter_model.safetensors"));
  ::close(held);
}

// A stop asked for while a run trains ends it from within a pass, forward or backward, with what
// the run's stop check raised (of whatever type); the run's work folder goes with the run.
TEST_F(FinetuneStackTest, AStopCheckEndsTheRunWithinAPassAndTheWorkFolderGoes) {
  // Deliberately unrelated to std::exception, so code that caught and rewrapped only standard
  // exceptions would not be enough to pass it on.
  struct Stop {};
  const auto base = checkpoint("base", tiny("llama"));
  auto tokenizer = padded_tokenizer(base);
  const auto output = scratch / "out";
  // The tiny model has two layers: checks 1 and 2 come before them in the first forward pass,
  // 3 and 4 within its backward pass.
  for (const int stopping_check : {1, 3}) {
    SCOPED_TRACE("stopped at check " + std::to_string(stopping_check));
    auto settings = job_settings(output, 0.1);
    int checks = 0;
    // The counter rises before the comparison, so the throw comes at the numbered check itself.
    // Both the counter and this callback use references to locals that outlive the loop.
    settings.check_stop = [&] {
      if (++checks == stopping_check) throw Stop{};
    };
    auto loop = stack.make_training_loop(stack.apply_lora(stack.load_causal_lm(base, {}), job_adapter()), settings,
                                         records_of(*tokenizer, {"ab ab"}), tokenizer);
    EXPECT_THROW(loop->train(), Stop);
    // No further check may happen after the throw; a higher count would mean the run had carried
    // on.
    EXPECT_EQ(checks, stopping_check);
    loop.reset();
    // Both rounds share this output folder, so a leftover from the first would also spoil the
    // second.
    EXPECT_TRUE(std::filesystem::is_empty(output));
  }
}

// A local job end to end on a tiny checkpoint in the workspace, driven by HomeTuner itself.
class HomeTunerOnTheStack : public FinetuneStackTest {
 protected:
  // Sets up the workspace so that BASE_MODEL owner/tiny is found under models/owner/tiny. The
  // tuner reads settings through a callback into this fixture, so a test can change a value after
  // construction, and asking for a name that is not set throws.
  trainers::HomeTuner make_tuner(const std::string& method) {
    write_tiny_checkpoint(scratch / "ws/models/owner/tiny");
    settings = {{"BASE_MODEL", "owner/tiny"}, {"TRAINING_METHOD", method}, {"WORKSPACE_ROOT", scratch / "ws"}};
    return trainers::HomeTuner([this](const std::string& name) { return settings.at(name); }, &load_finetune_stack);
  }
  std::string output_dir() const { return scratch / "ws/models/finetuned"; }

  Json settings;
  const std::shared_ptr<const Json> examples = std::make_shared<const Json>(Json::array({
      {{"input", {{"text", "What colour is the sky?"}}}, {"output", {{"text", "Blue."}}}},
      {{"input", {{"text", "What colour is grass?"}}}, {"output", {{"text", "Green."}}}},
  }));
};

TEST_F(HomeTunerOnTheStack, ALoraJobSavesTheAdapterIntoAFolderOfItsOwn) {
  auto tuner = make_tuner("lora");
  tuner.launch_instance();
  // The shared examples are const, so the long one is added to a copy.
  auto with_long_prompt = std::make_shared<Json>(*examples);
  with_long_prompt->push_back({{"input", {{"text", std::string(1200, 'x')}}}, {"output", {{"text", "Too long."}}}});
  tuner.upload_data(with_long_prompt);
  tuner.run_training();

  // The long prompt was cut to 512 tokens and the short ones padded to it.
  for (const auto& record : *tuner.dataset()) {
    EXPECT_EQ(record.at("input_ids").size(), 512u);
    EXPECT_EQ(record.at("labels"), record.at("input_ids"));
  }
  // The run folder is read before shutdown, which releases the model.
  const auto run = tuner.trainer()->run_folder();
  EXPECT_EQ(paths::dirname(run), output_dir());
  EXPECT_TRUE(paths::is_regular_file(run + "/adapter_model.safetensors"));
  EXPECT_FALSE(paths::exists(run + "/model.safetensors"));
  tuner.shutdown();
  EXPECT_EQ(tuner.model(), nullptr);
}

TEST_F(HomeTunerOnTheStack, AFullJobSavesAModelThatLoadsAgain) {
  auto tuner = make_tuner("full");
  tuner.launch_instance();
  // Training changes the model in place, so the starting weights have to be copied out before it
  // begins.
  const auto base_before = weights_of(*tuner.model(), false);
  tuner.upload_data(examples);
  tuner.run_training();

  const auto trained = weights_of(*tuner.model(), false);
  EXPECT_NE(trained, base_before);
  const auto run = tuner.trainer()->run_folder();
  for (const auto* file : {"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json"}) {
    EXPECT_TRUE(paths::is_regular_file(run + "/" + file)) << file;
  }
  // The saved file must give back the exact trained values, with no loss from the stored number
  // format.
  EXPECT_EQ(weights_of(*stack.load_causal_lm(run, {}), false), trained);
  // The pad token was chosen while the job was being prepared, so finding it here shows that the
  // tokenizer was saved with that choice.
  EXPECT_EQ(stack.load_tokenizer(run)->pad_token(), testing_support::kTinyEndOfText);
  tuner.shutdown();
}

TEST_F(HomeTunerOnTheStack, AJobWritesNothingThroughALinkInTheWorkspace) {
  auto tuner = make_tuner("lora");
  std::filesystem::create_directories(scratch / "elsewhere");
  // The link takes the place of the output folder before the job starts; model loading and data
  // upload still succeed, and the refusal comes when training is about to use the folder.
  std::filesystem::create_symlink(scratch / "elsewhere", output_dir());
  tuner.launch_instance();
  tuner.upload_data(examples);
  try {
    tuner.run_training();
    ADD_FAILURE() << "trained";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), output_dir() + " is a symbolic link");
  }
  // The error alone would not show that nothing was written first, so the link's target is checked
  // too.
  EXPECT_TRUE(std::filesystem::is_empty(scratch / "elsewhere"));
}

TEST_F(HomeTunerOnTheStack, AModelThatIsNotHereIsRefusedNotMadeUp) {
  auto tuner = make_tuner("lora");
  // Changing the setting after construction works because the tuner asks for it when it launches.
  // The workspace still contains owner/tiny, which must not be used in its place.
  settings["BASE_MODEL"] = "qwen/qwen2.5-coder-32b-instruct";
  try {
    tuner.launch_instance();
    ADD_FAILURE() << "a model was loaded";
  } catch (const std::exception& error) {
    EXPECT_THAT(error.what(), HasSubstr("Model 'qwen/qwen2.5-coder-32b-instruct' is not available locally"));
  }
  // A failed launch leaves no model behind, so callers can test for null.
  EXPECT_EQ(tuner.model(), nullptr);
}

}  // namespace
}  // namespace ravik::finetuning::stack
