// The harvester's work on source text and lines rather than on the syntax tree: the parameter
// scan of a template, the backward search for the literal assigned to a variable, and the
// search for a prompt-named variable around the atom's line.

#include <array>

#include "ravik/base/regex.h"
#include "ravik/base/text.h"
#include "ravik/prompt_harvester/prompt_harvester.h"

namespace ravik {
namespace {

// Names that prompt texts are usually kept under, in the order they are tried.
constexpr std::array<std::string_view, 5> kCandidatePromptNames = {"prompt", "message", "text", "content",
                                                                   "query"};

constexpr std::int64_t kLinesAbove = 20;  // the window starts 19 lines above the atom's line
constexpr std::int64_t kLinesBelow = 5;

Json descriptor(const std::string& description) { return Json{{"description", description}}; }

// The rest of a literal that does not close on its assignment line: the following lines, kept
// as they are, up to the first one that ends with the closing quote mark, or to the end.
std::string multi_line_literal(std::string first_part, std::string_view quote_mark,
                               const PromptHarvester::Lines& lines, std::size_t assignment_index) {
  std::vector<std::string> parts{std::move(first_part)};
  for (std::size_t index = assignment_index + 1; index < lines.size(); ++index) {
    const std::string& line = lines[index];
    if (text::ends_with(text::strip(line), quote_mark)) {
      std::string closing = text::rstrip(line);
      closing.resize(closing.size() - quote_mark.size());
      parts.push_back(std::move(closing));
      break;
    }
    parts.push_back(line);
  }
  return text::join(parts, "\n");
}

// The text of the literal that `value` (the right-hand side of an assignment on line
// `assignment_index`) opens, or nullopt when it is no literal of an accepted form. The quote
// characters are ASCII, so byte lengths and offsets equal code-point ones where they are used.
std::optional<std::string> literal_text(const std::string& value, const PromptHarvester::Lines& lines,
                                        std::size_t assignment_index) {
  for (const std::string_view triple : {R"(""")", "'''"}) {
    if (!text::starts_with(value, triple)) continue;
    if (text::ends_with(value, triple) && value.size() > 6) return value.substr(3, value.size() - 6);
    return multi_line_literal(value.substr(3), triple, lines, assignment_index);
  }
  if (text::starts_with(value, "\"") || text::starts_with(value, "'")) {
    const std::string_view quote(value.data(), 1);
    if (text::ends_with(value, quote) && value.size() >= 2) return value.substr(1, value.size() - 2);
    return std::nullopt;
  }
  for (const std::string_view triple : {R"(""")", "'''"}) {
    if (!text::starts_with(value, "f" + std::string(triple))) continue;
    if (text::ends_with(value, triple) && value.size() > 7) return value.substr(4, value.size() - 7);
    return multi_line_literal(value.substr(4), triple, lines, assignment_index);
  }
  return std::nullopt;
}

}  // namespace

Json PromptHarvester::template_record(std::string template_text, Json parameters, Json metadata) {
  Json record = Json::object();
  record["template"] = std::move(template_text);
  record["version"] = 1;
  record["parameters"] = std::move(parameters);
  record["metadata"] = std::move(metadata);
  return record;
}

Json PromptHarvester::_find_parameters_in_template(std::string_view template_text) {
  static const Regex brace_field(R"(\{([^}]+)\})");
  static const Regex percent_field(R"(%\(([^)]+)\)[sd])");
  Json parameters = Json::object();
  for (const Regex::Match& match : brace_field.find_all(template_text)) {
    const std::string name = *match.group(1);
    parameters[name] = descriptor("Parameter '" + name + "' used in template");
  }
  for (const Regex::Match& match : percent_field.find_all(template_text)) {
    const std::string name = *match.group(1);
    parameters[name] = descriptor("Parameter '" + name + "' used in % formatting");
  }
  return parameters;
}

std::optional<std::string> PromptHarvester::_find_variable_definition(std::string_view var_name,
                                                                      const Lines& lines,
                                                                      std::int64_t current_line) {
  const std::string prefix = std::string(var_name) + " = ";
  for (std::int64_t index = current_line - 1; index >= 0; --index) {
    const std::string stripped = text::strip(lines.at(static_cast<std::size_t>(index)));
    if (!text::starts_with(stripped, prefix)) continue;
    if (auto found = literal_text(stripped.substr(prefix.size()), lines, static_cast<std::size_t>(index))) {
      return found;
    }
  }
  return std::nullopt;
}

std::optional<Json> PromptHarvester::_find_prompt_variable(std::string_view source_code, std::int64_t line_number) {
  return _find_prompt_variable(text::split(source_code, "\n"), line_number);
}

std::optional<Json> PromptHarvester::_find_prompt_variable(const Lines& lines, std::int64_t line_number) {
  const auto line_count = static_cast<std::int64_t>(lines.size());
  // Written so that no line number, however far out, overflows.
  const std::int64_t first = line_number <= kLinesAbove ? 0 : line_number - kLinesAbove;
  const std::int64_t end = line_number >= line_count - kLinesBelow ? line_count : line_number + kLinesBelow;
  for (std::int64_t index = first; index < end; ++index) {
    const std::string stripped = text::strip(lines[static_cast<std::size_t>(index)]);
    for (const std::string_view name : kCandidatePromptNames) {
      if (!text::starts_with(stripped, std::string(name) + " = ")) continue;
      const auto found = _find_variable_definition(name, lines, index + 1);
      if (!found || found->empty()) continue;
      return template_record(text::strip(*found), _find_parameters_in_template(*found),
                             Json{{"extraction_method", "prompt_variable_search"}, {"variable_name", name}});
    }
  }
  return std::nullopt;
}

}  // namespace ravik
