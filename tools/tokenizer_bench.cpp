// Times the checkpoint tokenizer: loading a model folder's tokenizer.json, then encoding a text
// file and decoding the ids again. Run by hand: tokenizer_bench MODEL_DIR TEXT_FILE

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "ravik/finetuning/stack/bpe_tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall and processor seconds of one step: on a busy machine the two part ways.
struct Stopwatch {
  Clock::time_point wall = Clock::now();
  std::clock_t processor = std::clock();
  void report(const char* step) const {
    std::printf("%-8s %8.3f s wall %8.3f s cpu\n", step, std::chrono::duration<double>(Clock::now() - wall).count(),
                static_cast<double>(std::clock() - processor) / CLOCKS_PER_SEC);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tokenizer_bench MODEL_DIR TEXT_FILE\n");
    return 2;
  }
  try {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("Cannot read ") + argv[2]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const Stopwatch loading;
    const auto tokenizer = ravik::finetuning::stack::BpeTokenizer::load(argv[1]);
    loading.report("load");
    const Stopwatch encoding;
    const auto ids = tokenizer->encode_ids(text);
    encoding.report("encode");
    const Stopwatch decoding;
    const auto decoded = tokenizer->decode(ids);
    decoding.report("decode");
    std::printf("%zu bytes, %zu ids, decoded %zu bytes\n", text.size(), ids.size(), decoded.size());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tokenizer_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
