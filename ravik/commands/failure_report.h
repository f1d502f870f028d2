#pragma once
// The lines that tell why a model-backed stage failed, under the stage's own count of failures.

#include <cstddef>

#include "ravik/base/failure_causes.h"

namespace ravik::commands {

// What a stage's items are called: {"atom", "atoms"}, {"file", "files"}.
struct ItemNoun {
  const char* one;
  const char* many;
};

// Prints one line per cause noted, in the order first noted, with the number of items it stands
// for ("   2 atoms: no template to learn from"), so that a harmless cause met first cannot hide
// another; past the first few causes, one line counts the rest. Items of `failed` that no cause
// was noted for get a line of their own, and the last line says where the details are. Call it
// only when the stage counted failures.
void report_failure_causes(const FailureCauses& failures, std::size_t failed, ItemNoun noun);

}  // namespace ravik::commands
