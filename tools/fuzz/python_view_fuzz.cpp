// The Python source view on any text: a tree or a SyntaxError, never a crash or a hang.

#include "ravik/base/errors.h"
#include "ravik/python/parser.h"
#include "tools/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ravik::fuzz::isolate_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    ravik::python::parse(ravik::fuzz::as_text(data, size));
  } catch (const ravik::Error&) {
  }
  return 0;
}
