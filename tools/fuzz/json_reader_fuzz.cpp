// The JSON reader on any text: it either refuses with DecodeError or returns a value that the
// writer renders and the reader reads back to the same value.

#include <cstdlib>

#include "ravik/base/errors.h"
#include "ravik/base/json_text.h"
#include "tools/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ravik::fuzz::isolate_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ravik::Json value;
  try {
    value = ravik::loads(ravik::fuzz::as_text(data, size));
  } catch (const ravik::Error&) {
    return 0;
  }
  const std::string text = ravik::dumps(value);
  if (!ravik::json_equal(ravik::loads(text), value)) std::abort();
  ravik::dumps_indent(value);
  return 0;
}
