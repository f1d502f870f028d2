#include "ravik/commands/failure_report.h"

#include <string>

#include "ravik/base/text.h"
#include "ravik/console/console.h"
#include "ravik/log.h"

namespace ravik::commands {
namespace {

// A server's message can run long; the line names the cause, the log holds the rest.
constexpr long kLongestCause = 200;

std::string short_cause(const std::string& cause) {
  std::string shown = console::printable(cause);
  if (static_cast<long>(text::length(shown)) > kLongestCause) shown = text::slice(shown, 0, kLongestCause - 1) + "…";
  return shown;
}

}  // namespace

void report_first_failure(const FirstFailure& failures) {
  const std::optional<std::string> log_file = log::file_path();
  const std::string where = log_file ? console::printable(*log_file) : "standard error";
  const std::string line = failures.cause()
                               ? "   First failure: " + short_cause(*failures.cause()) + " (details in " + where + ")"
                               : "   Details of the failures in " + where;
  console::echo(line, {console::Colour::Yellow});
}

}  // namespace ravik::commands
