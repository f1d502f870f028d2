// The dotenv reader on any file content: it returns settings or refuses with an error of ours.

#include "ravik/base/errors.h"
#include "ravik/configuration.h"
#include "tools/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ravik::fuzz::isolate_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = ravik::fuzz::write_private_file("fuzz.env", ravik::fuzz::as_text(data, size));
  try {
    ravik::read_dotenv_file(path);
  } catch (const ravik::Error&) {
  }
  return 0;
}
