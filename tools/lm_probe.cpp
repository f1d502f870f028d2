// Looks into a model as the fine-tuning stack computes it, for checks against other tools:
//   lm_probe logits --model DIR [--adapter DIR] (--ids 1,2,3 | --text-file F)
//   lm_probe tokenize --model DIR --text-file F
// prints one JSON object on one line; any failure exits non-zero with a one-line error.

#include <torch/torch.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravik/finetuning/stack/bpe_tokenizer.h"
#include "ravik/finetuning/stack/torch_model.h"

namespace {

using ravik::finetuning::stack::BpeTokenizer;
using ravik::finetuning::stack::TorchCausalLm;

constexpr const char* kUsage =
    "usage: lm_probe logits --model DIR [--adapter DIR] (--ids 1,2,3 | --text-file F)\n"
    "       lm_probe tokenize --model DIR --text-file F";

// Keys are the option names with their dashes, as typed. An instance returned by parse_arguments
// holds "--model" and exactly one of "--text-file" and "--ids", which is why run dereferences
// those lookups unchecked.
struct Arguments {
  std::string command;
  std::map<std::string, std::string> options;

  std::optional<std::string> get(const std::string& name) const {
    const auto found = options.find(name);
    return found == options.end() ? std::nullopt : std::optional(found->second);
  }
};

Arguments parse_arguments(int argc, char** argv) {
  if (argc < 2) throw std::invalid_argument(kUsage);
  Arguments arguments{argv[1], {}};
  if (arguments.command != "logits" && arguments.command != "tokenize") throw std::invalid_argument(kUsage);
  // Options come as name and value pairs, so a last name without a value is refused. When a name
  // is repeated, its later value replaces the earlier one.
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    // "--adapter" and "--ids" are known to logits only, so tokenize can pass the check below only
    // with "--text-file".
    const bool known = name == "--model" || name == "--text-file" || (arguments.command == "logits" && (name == "--adapter" || name == "--ids"));
    if (!known || i + 1 >= argc) throw std::invalid_argument(kUsage);
    arguments.options[name] = argv[i + 1];
  }
  const bool has_text = arguments.get("--text-file").has_value();
  const bool has_ids = arguments.get("--ids").has_value();
  // Equal flags mean that both inputs were given or neither was; both cases are refused.
  if (!arguments.get("--model") || has_text == has_ids) throw std::invalid_argument(kUsage);
  return arguments;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits at commas and refuses empty fields. The loop condition is <= so that an empty text or a
// trailing comma still yields its empty last field: in "1,2," the third field starts at 4, the
// text's size, and throws.
std::vector<std::int64_t> parse_ids(const std::string& text) {
  std::vector<std::int64_t> ids;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(',', start), text.size());
    const auto field = text.substr(start, end - start);
    std::size_t used = 0;
    long long value = 0;
    // stoll throws when there is no number or it overflows, and stops early at trailing
    // characters. Both show up as used differing from the field's size: "12x" gives 2 against 3.
    // Leading blanks count as used, so "1, 2" is accepted.
    try {
      value = std::stoll(field, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (field.empty() || used != field.size()) throw std::invalid_argument("Not a token id: \"" + field + "\"");
    ids.push_back(value);
    start = end + 1;
  }
  return ids;
}

std::string ids_json(const std::vector<std::int64_t>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + std::to_string(ids[i]);
  return text + "]";
}

// Refuses NaN and infinity, which JSON cannot express. Nine significant digits are enough to
// restore a float exactly, seventeen a double.
std::string number(double value, int digits) {
  if (!std::isfinite(value)) throw std::runtime_error("The model computed a value that is not finite");
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

int run(const Arguments& arguments) {
  const auto model_folder = *arguments.get("--model");
  std::vector<std::int64_t> ids;
  if (const auto text_file = arguments.get("--text-file")) {
    ids = BpeTokenizer::load(model_folder)->encode_ids(read_file(*text_file));
  } else {
    ids = parse_ids(*arguments.get("--ids"));
  }
  // Tokenizing ends here, before the model is loaded, and may print an empty list; logits needs at
  // least one token, because the last row is read at positions - 1.
  if (arguments.command == "tokenize") {
    std::printf("{\"ids\": %s}\n", ids_json(ids).c_str());
    return 0;
  }
  if (ids.empty()) throw std::invalid_argument("The input holds no tokens");

  auto model = TorchCausalLm::load(model_folder, {});
  if (const auto adapter = arguments.get("--adapter")) model = TorchCausalLm::with_saved_adapter(model, *adapter);
  torch::NoGradGuard no_grad;
  // The ids go in as a batch of one, and that dimension is dropped again from the result.
  // Converting to double and making the memory contiguous is what allows the raw pointer below to
  // be indexed as t * vocab + j.
  const auto logits = model->module()->forward(torch::tensor(ids, torch::kLong).unsqueeze(0), torch::Tensor())
                          .squeeze(0)
                          .to(torch::kDouble)
                          .contiguous();
  const auto positions = logits.size(0);
  const auto vocab = logits.size(1);
  const auto* values = logits.data_ptr<double>();
  double sum = 0.0, abs_sum = 0.0, weighted = 0.0;
  for (std::int64_t t = 0; t < positions; ++t) {
    for (std::int64_t j = 0; j < vocab; ++j) {
      const double x = values[t * vocab + j];
      sum += x;
      abs_sum += std::abs(x);
      // The weights run from 0.001 to 1 and repeat every 1000 values of the flat index, so index 0
      // and index 1000 both get 0.001. Two swapped logits leave the plain sums essentially
      // unchanged but move this one, unless their weights are equal.
      weighted += x * static_cast<double>((t * vocab + j) % 1000 + 1) / 1000.0;
    }
  }
  std::string last = "[";
  for (std::int64_t j = 0; j < vocab; ++j) last += (j ? ", " : "") + number(values[(positions - 1) * vocab + j], 9);
  last += "]";
  // Every number is rendered before printf writes, so a value that is not finite, at any position,
  // throws through the sums and leaves standard output empty.
  std::printf("{\"ids\": %s, \"vocab_size\": %lld, \"n_positions\": %lld, \"last_logits\": %s, "
              "\"checksum\": {\"sum\": %s, \"abs_sum\": %s, \"weighted\": %s}}\n",
              ids_json(ids).c_str(), static_cast<long long>(vocab), static_cast<long long>(positions), last.c_str(),
              number(sum, 17).c_str(), number(abs_sum, 17).c_str(), number(weighted, 17).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse_arguments(argc, argv));
  } catch (const std::exception& error) {
    std::string message = error.what();
    // The usage text spans two lines; joining them keeps each error on one line.
    for (auto& c : message) {
      if (c == '\n') c = ' ';
    }
    std::fprintf(stderr, "lm_probe: %s\n", message.c_str());
    return 1;
  }
}
