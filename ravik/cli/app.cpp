#include "ravik/cli/app.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string_view>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/interrupts.h"
#include "ravik/console/console.h"

namespace ravik::cli {

namespace {

std::string command_path(const CLI::App& command) {
  const CLI::App* parent = command.get_parent();
  return parent == nullptr ? command.get_name() : command_path(*parent) + " " + command.get_name();
}

// The usage of the command the error belongs to (the last one chosen on the command line).
void report_usage_error(const CLI::App& program, const CLI::Error& error, std::ostream& err) {
  const CLI::App* failing = &program;
  while (!failing->get_subcommands().empty()) failing = failing->get_subcommands().front();
  const std::string path = command_path(*failing);
  // CLI11 checks requirements before leftovers, so a mistyped command would read as a missing
  // one: the words nobody took come first.
  const std::vector<std::string> unexpected = failing->remaining();
  // The error joins its words back to front, as the parser holds the command line.
  const std::string message =
      unexpected.empty() ? error.what()
                         : CLI::ExtrasError({unexpected.rbegin(), unexpected.rend()}).what();
  err << CLI::Formatter().make_usage(failing, path) << "Try '" << path << " --help' for help.\n\n"
      << "Error: " << message << std::endl;
}

constexpr int kInterruptedStatus = 128 + SIGINT;

void report_abort(std::ostream& err) {
  // The cursor may still stand after a prompt.
  err << "\nAborted!" << std::endl;
}

// CLI11 converts integers as strtoll does with base 0: "010" is eight, "0x10" sixteen, and a
// number beyond the 64-bit range is clamped to the largest one. An integer on this command line
// is read as Python's int() reads one: decimal digits (leading zeros are only zeros, single
// underscores may separate digits), an optional sign and blanks around it. The text is handed on
// in plain decimal, so CLI11 reads the same number; other text is refused, as is a number
// beyond 64 bits.
std::string as_decimal_integer(std::string& input) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  std::string_view text = input;
  text.remove_prefix(std::min(text.find_first_not_of(blanks), text.size()));
  text.remove_suffix(text.size() - (text.find_last_not_of(blanks) + 1));
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  std::string digits;
  bool digit_before = false;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (digit) {
      digits += c;
    } else if (c != '_' || !digit_before) {
      return input + " is not a valid integer";
    }
    digit_before = digit;
  }
  if (!digit_before) return input + " is not a valid integer";  // no digit, or a '_' last
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  const std::string number = (negative ? "-" : "") + digits;
  errno = 0;
  std::strtoll(number.c_str(), nullptr, 10);
  if (errno == ERANGE) return input + " is outside the range of a 64-bit integer";
  input = number;
  return {};
}

CLI::App* subcommand_named(CLI::App& app, const std::string& name) {
  const std::vector<CLI::App*> found =
      app.get_subcommands([&](CLI::App* sub) { return sub->check_name(name); });
  return found.empty() ? nullptr : found.front();
}

// The arguments as CLI11 parses them (last first), with every "--name=" of an option that takes
// a value split into "--name" and an empty word: CLI11 would read the joined form as an option
// still waiting for its value, while an empty value is a value like any other.
std::vector<std::string> parser_arguments(CLI::App& program, int argc, const char* const* argv) {
  std::vector<std::string> args;
  CLI::App* current = &program;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    options_ended = options_ended || arg == "--";
    if (!options_ended && arg.size() > 3 && arg.rfind("--", 0) == 0 &&
        arg.find('=') == arg.size() - 1) {
      const std::string name = arg.substr(0, arg.size() - 1);
      const CLI::Option* option = current->get_option_no_throw(name);
      if (option != nullptr && option->get_type_size_max() > 0) {
        args.push_back(name);
        args.emplace_back();
        continue;
      }
    }
    if (CLI::App* sub = options_ended ? nullptr : subcommand_named(*current, arg)) current = sub;
    args.push_back(arg);
  }
  return {args.rbegin(), args.rend()};
}

// The command list shows the first line of each description; a command's own --help shows it whole.
class CommandListFormatter : public CLI::Formatter {
 public:
  std::string make_subcommand(const CLI::App* sub) const override {
    const std::string& description = sub->get_description();
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true), description.substr(0, description.find('\n')),
                             get_column_width());
    return out.str();
  }
};

}  // namespace

std::unique_ptr<CLI::App> make_program() {
  auto program = std::make_unique<CLI::App>(
      "Finds the language-model calls in a Python repository, learns about them and rewires them.", "ravik");
  program->require_subcommand(1);
  program->formatter(std::make_shared<CommandListFormatter>());
  return program;
}

CLI::App& add_command(CLI::App& program, const commands::CommandDefinition& command) {
  CLI::App* registered = program.add_subcommand(command.name, command.description);
  command.configure(*registered);
  for (CLI::Option* option : registered->get_options()) {
    if (option->get_type_name() == "INT") option->transform(CLI::Validator(as_decimal_integer, ""));
  }
  return *registered;
}

int run(CLI::App& program, int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  const interrupts::StopSignalsCaught stop_signals;
  try {
    std::vector<std::string> args = parser_arguments(program, argc, argv);
    program.parse(args);
    return 0;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return program.exit(e, out, err);
    report_usage_error(program, e, err);
    return 2;
  } catch (const console::Abort&) {
    report_abort(err);
  } catch (const Interrupted&) {
    // As a shell reports a run that SIGINT ended; SIGTERM ends a run the same way.
    report_abort(err);
    return kInterruptedStatus;
  } catch (const std::exception& e) {
    if (interrupts::requested()) {
      // What failed was most likely cut short by the stop (a child process that the terminal's
      // Ctrl-C ended too): the run ends as the user asked.
      report_abort(err);
      return kInterruptedStatus;
    }
    // A message may quote a file name or a path from the analysed repository.
    err << "Error: " << console::printable(e.what()) << std::endl;
  } catch (...) {
    err << "Error: unexpected failure" << std::endl;
  }
  return 1;
}

}  // namespace ravik::cli
