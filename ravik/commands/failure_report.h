#pragma once
// The line that tells why a model-backed stage failed, under the stage's own count of failures.

#include "ravik/base/first_failure.h"

namespace ravik::commands {

// Prints "   First failure: <cause> (details in <log file>)", or only where the details are when
// no cause was noted. Call it only when the stage counted failures.
void report_first_failure(const FirstFailure& failures);

}  // namespace ravik::commands
