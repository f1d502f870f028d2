// The default call-site detector on any file content, parsed or scanned by its fallback
// patterns: detections or an error of ours.

#include "ravik/atom_detectors/local_runtime_finder.h"
#include "ravik/base/errors.h"
#include "tools/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ravik::fuzz::isolate_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ravik::atom_detectors::LocalRuntimeFinder finder;
  try {
    finder.detect(ravik::fuzz::as_text(data, size));
  } catch (const ravik::Error&) {
  }
  return 0;
}
