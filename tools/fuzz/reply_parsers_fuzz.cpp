// The tolerant readers of model replies on any reply text: a value or an error of ours.

#include <string>

#include "ravik/base/errors.h"
#include "ravik/sample_forge/sample_forge.h"
#include "tools/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ravik::fuzz::isolate_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(ravik::fuzz::as_text(data, size));
  try {
    ravik::parse_semantic_response(reply);
  } catch (const ravik::Error&) {
  }
  try {
    ravik::robust_json_parse(reply);
  } catch (const ravik::Error&) {
  }
  return 0;
}
