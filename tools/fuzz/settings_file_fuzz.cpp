// The settings-file reader on any file content and any size cap: the first two bytes of the input
// choose the cap, the rest is the file. The reader hands back exactly the file when it fits and
// refuses it when it does not; the key file reader on top of it reads keys or raises an error of
// ours.

#include <cstdlib>
#include <string>

#include "ravik/base/errors.h"
#include "ravik/base/regular_file.h"
#include "ravik/llm/key_file.h"
#include "tools/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ravik::fuzz::isolate_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cap = static_cast<std::size_t>(data[0]) << 8 | data[1];
  const std::string_view content = ravik::fuzz::as_text(data + 2, size - 2);
  const std::string path = ravik::fuzz::write_private_file("fuzz.keys", content);
  try {
    const std::string read = ravik::read_regular_file(path, cap, "the cap", ravik::LastLink::Refuse);
    if (content.size() > cap || read != content) std::abort();
  } catch (const ravik::InvalidValueError&) {
    if (content.size() <= cap) std::abort();
  }
  try {
    ravik::llm::key_file::read_key_map(path);
  } catch (const ravik::Error&) {
  }
  return 0;
}
