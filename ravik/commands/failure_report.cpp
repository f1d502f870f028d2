#include "ravik/commands/failure_report.h"

#include <string>

#include "ravik/console/console.h"
#include "ravik/log.h"

namespace ravik::commands {
namespace {

// Continuation lines of a wrapped line stand under its text.
constexpr const char* kIndent = "   ";
// Causes shown each on a line of its own; the others share one.
constexpr std::size_t kMostCauseLines = 5;

std::string items(std::size_t count, ItemNoun noun) {
  return std::to_string(count) + " " + (count == 1 ? noun.one : noun.many);
}

void echo_line(const std::string& text) {
  console::echo_wrapped(kIndent + text, kIndent, {console::Colour::Yellow});
}

}  // namespace

void report_failure_causes(const FailureCauses& failures, std::size_t failed, ItemNoun noun) {
  const std::optional<std::string> log_file = log::file_path();
  const std::string where = log_file ? console::printable(*log_file) : "standard error";
  const auto& causes = failures.causes();
  if (causes.empty()) {
    echo_line("Details of the failures in " + where);
    return;
  }
  std::size_t explained = 0;
  for (std::size_t i = 0; i < causes.size() && i < kMostCauseLines; ++i) {
    // The whole cause: the project's own messages end in their remedy. Only a server's text
    // comes cut, and marked so, from the model client.
    echo_line(items(causes[i].count, noun) + ": " + console::printable(causes[i].text));
    explained += causes[i].count;
  }
  if (causes.size() > kMostCauseLines) {
    std::size_t others = 0;
    for (std::size_t i = kMostCauseLines; i < causes.size(); ++i) others += causes[i].count;
    echo_line(items(others, noun) + ": " + std::to_string(causes.size() - kMostCauseLines) +
              " other causes");
    explained += others;
  }
  if (failed > explained) echo_line(items(failed - explained, noun) + ": no cause was noted");
  echo_line("Details in " + where);
}

}  // namespace ravik::commands
