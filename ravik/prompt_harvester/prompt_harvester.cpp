// Finding the model call of an atom: the atom's source file resolved, read and parsed, and the
// call of the atom's provider looked up near the atom's line.

#include "ravik/prompt_harvester/prompt_harvester.h"

#include <algorithm>
#include <climits>
#include <exception>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/text.h"
#include "ravik/log.h"
#include "ravik/python/parser.h"
#include "ravik/repository_files.h"

namespace ravik {
namespace {

// Turns one atom map into a template record, or into nullopt with a log entry. The atom's path is
// resolved first, then HarvestSources hands over the parsed file, and the provider selects a
// matcher and an extraction that search_near_line runs over the calls, starting at the atom's
// line. When no call fits, the search falls back to the plain source lines. HarvestSources is the
// state that atoms share: it keeps parses, failures and claimed lines. Claims must be registered
// before the extraction of any atom that should respect them, since each search reads them as they
// stand.
const auto LOGGER = log::getLogger("PromptHarvester");

using python::Field;
using python::Kind;
using python::Node;

constexpr std::int64_t kCallWindow = 5;  // lines on either side of the atom's line

// Runs inside the try block of extract_template_from_atom, so a wrong type here is logged and
// gives nullopt, while a bad "file_path" is raised to the caller.
std::int64_t required_line_number(const Json& line_number) {
  if (!line_number.is_number_integer()) {
    throw WrongTypeError("line_number must be an integer, not " + python_repr(line_number));
  }
  return line_number.get<std::int64_t>();
}

// The source text as Python reads it. A relative path is outside input: it must not lead out of
// the repository, through ".." or a link.
std::string read_source(const std::string& path, bool relative, const std::string& repo_path) {
  std::string real_root;
  if (relative) {
    // An empty repo_path stands for the current directory.
    real_root = paths::realpath_or_empty(repo_path.empty() ? "." : repo_path);
    // An empty root is also what an absolute path passes on, so a root that cannot be resolved has
    // to stop here instead of reaching read_source_text as if none applied.
    if (real_root.empty()) throw InvalidValueError("Repository path cannot be resolved: " + repo_path);
  }
  return read_source_text(path, real_root);
}

}  // namespace

std::optional<Json> PromptHarvester::extract_template_from_atom(const Json& atom, const std::string& repo_path) const {
  // A fresh HarvestSources holds no claims, so a nearby call can be taken here even if another
  // atom stands on its line.
  HarvestSources sources;
  return extract_template_from_atom(atom, repo_path, sources);
}

std::optional<Json> PromptHarvester::extract_template_from_atom(const Json& atom, const std::string& repo_path,
                                                                HarvestSources& sources) const {
  if (!atom.is_object()) throw WrongTypeError("atom must be a map, not " + python_repr(atom));
  const Json atom_id = atom.value("id", Json(nullptr));
  LOGGER->info("Extracting template for atom %s in %s at line %d", atom_id,
               atom.value("file_path", Json(nullptr)), atom.value("line_number", Json(0)));

  const Json file_path = atom.value("file_path", Json(""));
  // Checked before the try block, so this error reaches the caller.
  if (!file_path.is_string()) throw WrongTypeError("file_path must be text, not " + python_repr(file_path));
  const std::string& relative_or_absolute = file_path.get_ref<const std::string&>();
  const bool relative = !text::starts_with(relative_or_absolute, "/");
  const std::string path = harvest_path(relative_or_absolute, repo_path);
  // A missing file ends here and never enters the cache of sources.
  if (!paths::exists(path)) {
    LOGGER->error("File not found: %s", path);
    return std::nullopt;
  }

  const Json line_number = atom.value("line_number", Json(0));
  try {
    // The shared pointer is held until the extraction ends, because the steps below only get
    // references into the file.
    const auto source = sources.get(path, relative, repo_path);
    // Claims are looked up under the resolved path, so claim_line must be given the result of
    // harvest_path and not the atom's raw "file_path".
    return extract_near_line(*source, sources.claimed_lines(path), atom.value("provider", Json("")),
                             required_line_number(line_number));
  } catch (const std::exception& error) {
    LOGGER->error_exc("Error extracting template for atom %s: %s", atom_id, error);
    return std::nullopt;
  }
}

std::optional<Json> PromptHarvester::extract_near_line(const HarvestSource& source,
                                                       const std::set<std::int64_t>& claimed,
                                                       const Json& provider, std::int64_t line_number) const {
  if (provider == "ollama") {
    return search_near_line(source.calls, source.lines, claimed, line_number, _is_requests_post_call,
                            _extract_from_requests_post);
  }
  if (provider == "openai") {
    return search_near_line(source.calls, source.lines, claimed, line_number, _is_openai_call,
                            _extract_from_openai_call);
  }
  if (provider == "anthropic") {
    return search_near_line(source.calls, source.lines, claimed, line_number, _is_anthropic_call,
                            _extract_from_anthropic_call);
  }
  // An unknown provider still gets the prompt-variable search; only the matching of calls is left
  // out.
  LOGGER->warning("Unsupported atom provider: %s", provider);
  return _extract_generic_template(source.lines, line_number);
}

std::optional<Json> PromptHarvester::search_near_line(const CallsByLine& calls, const Lines& lines,
                                                      const std::set<std::int64_t>& claimed,
                                                      std::int64_t line_number, Matcher matcher,
                                                      CallExtraction extraction) {
  // The atom's own call first; then, outward a line at a time, above before below, the calls
  // that no other atom stands on. The first call found decides, even when its prompt gives no
  // template.
  const auto first_match = [&](std::int64_t line) -> std::optional<Node> {
    for (const Node node : calls.on(line)) {
      if (matcher(node)) return node;
    }
    return std::nullopt;
  };
  // Every call begins on a line an int holds, so a line far outside them has none near it.
  const bool may_have_calls = line_number >= INT_MIN && line_number <= INT_MAX;
  // Claims are not consulted for the atom's own line, which may well be claimed by this very atom.
  // No arithmetic is done on the number, so it needs no range check.
  if (const auto own = first_match(line_number)) return extraction(*own, lines);
  for (std::int64_t distance = 1; may_have_calls && distance <= kCallWindow; ++distance) {
    for (const std::int64_t line : {line_number - distance, line_number + distance}) {
      if (claimed.count(line) > 0) continue;
      if (const auto near = first_match(line)) return extraction(*near, lines);
    }
  }
  return _find_prompt_variable(lines, line_number);
}

std::optional<Json> PromptHarvester::_extract_ollama_template(const python::Tree& tree, std::string_view source_code,
                                                              std::int64_t line_number) {
  // The empty set means no line is claimed. The index and the lines are temporaries that live
  // until the search has returned.
  return search_near_line(CallsByLine(tree), text::split(source_code, "\n"), {}, line_number,
                          _is_requests_post_call, _extract_from_requests_post);
}

std::optional<Json> PromptHarvester::_extract_openai_template(const python::Tree& tree, std::string_view source_code,
                                                              std::int64_t line_number) {
  return search_near_line(CallsByLine(tree), text::split(source_code, "\n"), {}, line_number,
                          _is_openai_call, _extract_from_openai_call);
}

std::optional<Json> PromptHarvester::_extract_anthropic_template(const python::Tree& tree,
                                                                 std::string_view source_code,
                                                                 std::int64_t line_number) {
  return search_near_line(CallsByLine(tree), text::split(source_code, "\n"), {}, line_number,
                          _is_anthropic_call, _extract_from_anthropic_call);
}

CallsByLine::CallsByLine(const python::Tree& tree) {
  for (const Node node : tree.walk()) {
    if (node.is(Kind::Call)) calls_.push_back(node);
  }
  // The sort must be stable: calls on one line keep their walk order, on which the rule of outer
  // before inner rests.
  std::stable_sort(calls_.begin(), calls_.end(),
                   [](Node a, Node b) { return a.lineno() < b.lineno(); });
}

std::span<const Node> CallsByLine::on(std::int64_t line) const {
  const auto line_of = [](Node node, std::int64_t wanted) { return node.lineno() < wanted; };
  const auto first = std::lower_bound(calls_.begin(), calls_.end(), line, line_of);
  auto last = first;
  while (last != calls_.end() && last->lineno() == line) ++last;
  return {first, last};
}

std::string harvest_path(const std::string& file_path, const std::string& repo_path) {
  return text::starts_with(file_path, "/") ? file_path : paths::join(repo_path, file_path);
}

// Members are initialised in the order the struct declares them, and each one here builds on an
// earlier one: code is parsed into tree, and tree is indexed by calls. Reordering the declarations
// would read members not yet built.
HarvestSource::HarvestSource(std::string source_code)
    : code(std::move(source_code)), tree(python::parse(code)), calls(tree), lines(text::split(code, "\n")) {}

HarvestSource::HarvestSource(std::string source_code, python::Tree parsed)
    : code(std::move(source_code)), tree(std::move(parsed)), calls(tree), lines(text::split(code, "\n")) {}


std::shared_ptr<const HarvestSource> HarvestSources::get(const std::string& path, bool relative,
                                                         const std::string& repo_path) {
  // The flag is part of the key because a relative path is read under the root check and an
  // absolute one is not, so the same path can end differently. The entry stays even after a
  // failure, hence no second attempt.
  auto [entry, first_use] = by_path_.try_emplace({path, relative});
  Outcome& outcome = entry->second;
  if (first_use) {
    try {
      std::string code = read_source(path, relative, repo_path);
      if (auto same = by_content_.find(code); same != by_content_.end()) {
        outcome.source = same->second;
      } else {
        // The text is copied here because the original is moved into by_content_ as the key just
        // after. If the parse throws, by_content_ gains nothing and only this path remembers the
        // failure.
        outcome.source = std::make_shared<const HarvestSource>(code);
        by_content_.emplace(std::move(code), outcome.source);
      }
    } catch (...) {
      outcome.failure = std::current_exception();
    }
  }
  // The first use takes this way out too, so first and later uses raise alike.
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  return outcome.source;
}

std::optional<Json> PromptHarvester::_extract_generic_template(const Lines& lines, std::int64_t line_number) {
  return _find_prompt_variable(lines, line_number);
}

void HarvestSources::adopt(std::shared_ptr<const HarvestSource> source) {
  const std::string& code = source->code;
  // If equal text is already known, the earlier parse stays. The reference `code` remains valid
  // across the move, since moving the pointer leaves the object where it is.
  by_content_.try_emplace(code, std::move(source));
}

void HarvestSources::claim_line(const std::string& path, std::int64_t line) { claimed_[path].insert(line); }

const std::set<std::int64_t>& HarvestSources::claimed_lines(const std::string& path) const {
  // A shared empty set lets an unclaimed file return a reference without adding an entry to the
  // map.
  static const std::set<std::int64_t> none;
  const auto found = claimed_.find(path);
  return found == claimed_.end() ? none : found->second;
}

// Only the literal form `requests.post(...)` matches; `session.post(...)` or a bare `post(...)`
// does not.
bool PromptHarvester::_is_requests_post_call(Node node) {
  const Node called = node.child(Field::func);
  if (!called.is(Kind::Attribute) || called.identifier(Field::attr) != "post") return false;
  const Node object = called.child(Field::value);
  return object.is(Kind::Name) && object.identifier(Field::id) == "requests";
}

namespace {

template <std::size_t N>
bool call_string_matches(Node call, const std::array<std::string_view, N>& patterns) {
  const Node called = call.child(Field::func);
  // A bare `create(...)` has a plain name as its function and never matches.
  if (!called.is(Kind::Attribute)) return false;
  const std::string call_string = PromptHarvester::_get_call_string(called);
  // Substrings allow any prefix: "self.client.chat.completions.create" contains
  // "chat.completions.create".
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view pattern) { return call_string.find(pattern) != std::string::npos; });
}

}  // namespace

bool PromptHarvester::_is_openai_call(Node node) { return call_string_matches(node, openai_patterns); }

// "completions.create" is in both pattern lists, so the atom's provider, not the call alone,
// decides which extraction applies.
bool PromptHarvester::_is_anthropic_call(Node node) { return call_string_matches(node, anthropic_patterns); }

std::string PromptHarvester::_get_call_string(Node node) {
  std::vector<std::string> parts;
  Node current = node;
  // The outermost attribute is the last name, so `client.messages.create` is gathered as create,
  // messages, client and reversed afterwards.
  while (current.is(Kind::Attribute)) {
    parts.emplace_back(*current.identifier(Field::attr));
    current = current.child(Field::value);
  }
  if (current.is(Kind::Name)) parts.emplace_back(*current.identifier(Field::id));
  std::reverse(parts.begin(), parts.end());
  return text::join(parts, ".");
}

}  // namespace ravik
