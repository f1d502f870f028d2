#include "ravik/commands/failure_report.h"

#include <string>

#include "ravik/console/console.h"
#include "ravik/log.h"

namespace ravik::commands {
namespace {

// Continuation lines of a wrapped failure line stand under its text.
constexpr const char* kIndent = "   ";

}  // namespace

void report_first_failure(const FirstFailure& failures) {
  const std::optional<std::string> log_file = log::file_path();
  const std::string where = log_file ? console::printable(*log_file) : "standard error";
  // The whole cause: the project's own messages end in their remedy. Only a server's text comes
  // cut, and marked so, from the model client.
  const std::string line = failures.cause()
                               ? std::string(kIndent) +
                                     "First failure: " + console::printable(*failures.cause()) +
                                     " (details in " + where + ")"
                               : std::string(kIndent) + "Details of the failures in " + where;
  console::echo_wrapped(line, kIndent, {console::Colour::Yellow});
}

}  // namespace ravik::commands
