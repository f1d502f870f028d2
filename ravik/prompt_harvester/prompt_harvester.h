#pragma once
// Recovers the prompt template of a language-model call site, and the template's parameters,
// from the call site's Python source file.
//
// The model call nearest the root of the syntax tree within a few lines of the atom's line is
// matched by provider, and its prompt argument is turned back into template text; when no such
// call is there, an assignment to a variable with a typical prompt name near the line is read
// from the source lines instead.
//
// A template record is the map {"template", "version", "parameters", "metadata"}: the text, the
// version 1, the parameter map (name to {"description": where the name was found}, in order of
// first appearance) and {"extraction_method"[, "variable_name"]} naming the finder that
// produced it.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravik/base/json_text.h"
#include "ravik/python/syntax_tree.h"

namespace ravik {

// One source file read and parsed once, with what the extractions of its atoms look at.
struct HarvestSource {
  std::string code;
  python::Tree tree;
  std::vector<python::Node> calls;  // the Call nodes of the tree, in walk order
  std::vector<std::string> lines;   // `code` cut at line feeds

  explicit HarvestSource(std::string source_code);
};

// The source files of one batch, each read and parsed at its first use: by path, and files of
// equal content share one parse. A failure to read or parse a file is kept and raised again
// at every later use, so each atom of that file reports it as if it had read the file itself.
class HarvestSources {
 public:
  // The file at `path`; `relative` and `repo_path` as for the checks of a relative path.
  std::shared_ptr<const HarvestSource> get(const std::string& path, bool relative, const std::string& repo_path);

 private:
  struct Outcome {
    std::shared_ptr<const HarvestSource> source;
    std::exception_ptr failure;
  };
  std::map<std::pair<std::string, bool>, Outcome> by_path_;
  std::map<std::string, std::shared_ptr<const HarvestSource>, std::less<>> by_content_;
};

// Extracts prompt templates and parameters from LLM atoms by analyzing source code.
class PromptHarvester {
 public:
  using Lines = std::vector<std::string>;

  // Call strings that name a model call of each provider, tested as substrings in this order.
  static constexpr std::array<std::string_view, 4> openai_patterns = {
      "openai.ChatCompletion.create", "openai.Completion.create", "chat.completions.create",
      "completions.create"};
  static constexpr std::array<std::string_view, 3> anthropic_patterns = {
      "anthropic.Completion.create", "messages.create", "completions.create"};

  // The template record of one atom (its dict form), or nullopt. `repo_path` is the root that a
  // relative "file_path" is joined to. A missing, unreadable or unparsable file and any failure
  // of the extraction are logged and give nullopt; only a malformed atom map (not a map, or a
  // "file_path" that is not text) raises.
  std::optional<Json> extract_template_from_atom(const Json& atom, const std::string& repo_path) const;
  // The same, taking the atom's file from `sources`, which a batch shares across its atoms.
  std::optional<Json> extract_template_from_atom(const Json& atom, const std::string& repo_path,
                                                 HarvestSources& sources) const;

  // ---- The steps of the extraction ----
  // `lines` are the source text cut at line feeds; line n of the file is lines[n - 1].
  // Public only so that tests can reach them.

  // The model call of the provider within 5 lines of `line_number`, first in breadth-first
  // order, and the template of its prompt argument; the prompt-variable search when there is
  // no such call.
  static std::optional<Json> _extract_ollama_template(const python::Tree& tree, std::string_view source_code,
                                                      std::int64_t line_number);
  // The dotted names of an attribute chain, from its root name ("client.chat.completions.create");
  // a root that is not a name (a call, a subscript) contributes nothing.
  static std::string _get_call_string(python::Node node);
  // The brace fields and %(name)s / %(name)d fields of a text, as a parameter map.
  static Json _find_parameters_in_template(std::string_view template_text);
  // The literal text assigned by `<var_name> = <literal>` on the line `current_line` or the
  // nearest line above it that holds one; verbatim from the source, escapes not interpreted.
  // `current_line` must not exceed the number of lines.
  static std::optional<std::string> _find_variable_definition(std::string_view var_name,
                                                              const Lines& lines,
                                                              std::int64_t current_line);
  // A literal assigned to a variable named prompt, message, text, content or query on the
  // topmost qualifying line from 19 lines above `line_number` to 5 below.
  static std::optional<Json> _find_prompt_variable(std::string_view source_code,
                                                   std::int64_t line_number);

 private:
  // The other providers, as _extract_ollama_template.
  static std::optional<Json> _extract_openai_template(const python::Tree& tree, std::string_view source_code,
                                                      std::int64_t line_number);
  static std::optional<Json> _extract_anthropic_template(const python::Tree& tree, std::string_view source_code,
                                                         std::int64_t line_number);
  // Any other provider: the prompt-variable search alone.
  static std::optional<Json> _extract_generic_template(std::string_view source_code, std::int64_t line_number);

  // Call matchers; `node` is a Call node.
  static bool _is_requests_post_call(python::Node node);
  static bool _is_openai_call(python::Node node);
  static bool _is_anthropic_call(python::Node node);
  // The template of the matched call's prompt argument: the "prompt" entry of a `json=` map
  // literal, the first "content" entry of a `messages=` list of map literals, or the `prompt=`
  // keyword. Once an argument is picked, its value alone decides.
  static std::optional<Json> _extract_from_requests_post(python::Node node, const Lines& lines);
  static std::optional<Json> _extract_from_openai_call(python::Node node, const Lines& lines);
  static std::optional<Json> _extract_from_anthropic_call(python::Node node, const Lines& lines);
  // A text constant, an f-string, a variable assigned a literal above, or a text constant with
  // % applied. A % whose left operand is a constant of another kind raises WrongTypeError.
  static std::optional<Json> _extract_template_from_value(python::Node value_node, const Lines& lines);
  // The f-string as template text with one brace field per interpolation, and its parameters.
  static std::pair<std::string, Json> _extract_from_fstring(python::Node node);

  using Matcher = bool (*)(python::Node);
  using CallExtraction = std::optional<Json> (*)(python::Node, const Lines&);

  static std::optional<Json> search_near_line(const std::vector<python::Node>& calls, const Lines& lines,
                                              std::string_view source_code, std::int64_t line_number,
                                              Matcher matcher, CallExtraction extraction);
  std::optional<Json> extract_near_line(const HarvestSource& source, const Json& provider,
                                        std::int64_t line_number) const;
  static Json template_record(std::string template_text, Json parameters, Json metadata);
};

// Harvests a list of atom maps against the repository root `repo_path` and returns, in input
// order, copies of the atoms that got a template, each with "template" (the text),
// "template_version", "template_params" (the parameter map) and "template_metadata" set. The
// input is left unchanged. Raises WrongTypeError when `atoms` is not a list or holds a
// non-map, and passes on what extract_template_from_atom raises.
Json process_atoms_templates(const Json& atoms, const std::string& repo_path);

}  // namespace ravik
