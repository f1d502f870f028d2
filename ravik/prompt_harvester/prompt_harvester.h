#pragma once
// Recovers the prompt template of a language-model call site, and the template's parameters,
// from the call site's Python source file.
//
// The atom's own model call, the call of its provider that begins on the atom's line, is
// matched by provider, and its prompt argument is turned back into template text. Where no such
// call begins there (a detector that names a line near its call), the nearest call of the
// provider within a few lines stands in, unless another atom of the file begins on that line;
// when there is none either, an assignment to a variable with a typical prompt name near the
// line is read from the source lines instead.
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
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravik/base/json_text.h"
#include "ravik/python/syntax_tree.h"

namespace ravik {

// The Call nodes of a syntax tree by the line they begin on, so that finding the calls of one
// line costs a lookup rather than a pass over every call of the file.
class CallsByLine {
 public:
  explicit CallsByLine(const python::Tree& tree);
  // The calls that begin on `line`, outer calls before the calls in their arguments.
  std::span<const python::Node> on(std::int64_t line) const;
  bool empty() const { return calls_.empty(); }

 private:
  std::vector<python::Node> calls_;  // by line; within a line in walk order
};

// One source file read and parsed once, with what the extractions of its atoms look at.
struct HarvestSource {
  std::string code;
  python::Tree tree;
  CallsByLine calls;
  std::vector<std::string> lines;  // `code` cut at line feeds

  explicit HarvestSource(std::string source_code);
  // `parsed` must be the parse of `source_code`, made by whoever read it first.
  HarvestSource(std::string source_code, python::Tree parsed);
};

// Where the harvest reads an atom's "file_path": a relative path joined to `repo_path`, an
// absolute one as it is.
std::string harvest_path(const std::string& file_path, const std::string& repo_path);

// The source files of one batch, each read and parsed at its first use: by path, and files of
// equal content share one parse. A failure to read or parse a file is kept and raised again
// at every later use, so each atom of that file reports it as if it had read the file itself.
// It also knows the lines on which the batch's atoms stand, file by file.
class HarvestSources {
 public:
  // The file at `path`; `relative` and `repo_path` as for the checks of a relative path.
  std::shared_ptr<const HarvestSource> get(const std::string& path, bool relative, const std::string& repo_path);
  // A parse made earlier in the run (by the detect step): a later `get` of a file whose text
  // equals `source->code` takes it instead of parsing again.
  void adopt(std::shared_ptr<const HarvestSource> source);

  // An atom of the batch stands on `line` of the file at `path`: its call is no other atom's.
  void claim_line(const std::string& path, std::int64_t line);
  // The lines claimed in the file at `path`.
  const std::set<std::int64_t>& claimed_lines(const std::string& path) const;

 private:
  struct Outcome {
    std::shared_ptr<const HarvestSource> source;
    std::exception_ptr failure;
  };
  std::map<std::pair<std::string, bool>, Outcome> by_path_;
  std::map<std::string, std::shared_ptr<const HarvestSource>, std::less<>> by_content_;
  std::map<std::string, std::set<std::int64_t>, std::less<>> claimed_;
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

  // The template of the atom's model call: the first call of the provider (outer before inner)
  // that begins on `line_number`; where none does, the nearest one within 5 lines (the one
  // above on a tie) on a line that no other atom claims. The prompt-variable search when there
  // is no such call. A found call decides even when its prompt gives no template.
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
  static std::optional<Json> _find_prompt_variable(const Lines& lines, std::int64_t line_number);

 private:
  // The other providers, as _extract_ollama_template.
  static std::optional<Json> _extract_openai_template(const python::Tree& tree, std::string_view source_code,
                                                      std::int64_t line_number);
  static std::optional<Json> _extract_anthropic_template(const python::Tree& tree, std::string_view source_code,
                                                         std::int64_t line_number);
  // Any other provider: the prompt-variable search alone.
  static std::optional<Json> _extract_generic_template(const Lines& lines, std::int64_t line_number);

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

  static std::optional<Json> search_near_line(const CallsByLine& calls, const Lines& lines,
                                              const std::set<std::int64_t>& claimed,
                                              std::int64_t line_number, Matcher matcher,
                                              CallExtraction extraction);
  std::optional<Json> extract_near_line(const HarvestSource& source, const std::set<std::int64_t>& claimed,
                                        const Json& provider, std::int64_t line_number) const;
  static Json template_record(std::string template_text, Json parameters, Json metadata);
};

// Harvests a list of atom maps against the repository root `repo_path` and returns, in input
// order, copies of the atoms that got a template, each with "template" (the text),
// "template_version", "template_params" (the parameter map) and "template_metadata" set. The
// input is left unchanged. Raises WrongTypeError when `atoms` is not a list or holds a
// non-map, and passes on what extract_template_from_atom raises.
//
// A version made by transform ("derived_from") has no call of its own: it is harvested at the
// call of the atom it derives from (through other versions), with that atom's file, line and
// provider, whatever line it was stored at. A version whose source is not in the list gets no
// template.
Json process_atoms_templates(const Json& atoms, const std::string& repo_path);
// The same, reading the files through `sources`, which may hold parses made earlier in the run.
Json process_atoms_templates(const Json& atoms, const std::string& repo_path, HarvestSources& sources);

}  // namespace ravik
