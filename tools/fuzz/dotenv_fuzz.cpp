// The dotenv reader on any file content: it returns settings or refuses with an error of ours.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ravik/base/errors.h"
#include "ravik/configuration.h"
#include "tools/fuzz/fuzz_support.h"

namespace {
std::string dotenv_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ravik::fuzz::isolate_process();
  dotenv_path = std::string(std::getenv("HOME")) + "/fuzz.env";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FILE* file = std::fopen(dotenv_path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  try {
    ravik::read_dotenv_file(dotenv_path);
  } catch (const ravik::Error&) {
  }
  return 0;
}
