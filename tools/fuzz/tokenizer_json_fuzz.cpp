// The checkpoint tokenizer's reader on any tokenizer.json: it either refuses the file with
// std::runtime_error or gives a tokenizer that encodes text, decodes every id it produced, and
// saves a folder that loads again to the same ids.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravik/finetuning/stack/bpe_tokenizer.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

using ravik::finetuning::stack::BpeTokenizer;

// Text that reaches every stage: letters, digits, blanks, a composed and a decomposed accent,
// an emoji, and the added tokens a fuzzed file is likely to keep from the seeds.
const char* const kSamples[] = {"Hello world 42!", "  caf\xC3\xA9 cafe\xCC\x81\n\t",
                                "\xF0\x9F\x8C\xB1<|end|>x<|endoftext|>", ""};

std::vector<std::vector<std::int64_t>> encode_samples(const BpeTokenizer& tokenizer) {
  std::vector<std::vector<std::int64_t>> encoded;
  for (const char* sample : kSamples) {
    encoded.push_back(tokenizer.encode_ids(sample));
    tokenizer.decode(encoded.back());
  }
  return encoded;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ravik::fuzz::isolate_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string home = std::getenv("HOME");
  const std::string folder = home + "/model";
  const std::string copy = home + "/saved";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(copy);
  ravik::fuzz::write_private_file("model/tokenizer.json", ravik::fuzz::as_text(data, size));
  std::shared_ptr<BpeTokenizer> tokenizer;
  try {
    tokenizer = BpeTokenizer::load(folder);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const auto encoded = encode_samples(*tokenizer);
  tokenizer->save(copy);
  if (encode_samples(*BpeTokenizer::load(copy)) != encoded) std::abort();
  return 0;
}
