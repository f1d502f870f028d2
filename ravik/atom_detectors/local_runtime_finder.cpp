/*
 * Turns Python source into detection maps in stages: a cheap text test, a walk over the call nodes
 * of the tree, and a de-duplication by line. look_at_file runs the stages, and both detect and
 * look lead to it. For each call, _analyze_function_call tries the post form and then the command
 * form, reads the model from the literals and builds the map through detection. A syntax error
 * replaces the walk with the regular expressions, whose matches are not de-duplicated, while
 * another standard exception gives no detections and its message as the failure.
 */
#include "ravik/atom_detectors/local_runtime_finder.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "ravik/atom_detectors/code_mentions.h"
#include "ravik/atom_detectors/detection_fields.h"
#include "ravik/atom_detectors/kept_detections.h"
#include "ravik/atom_detectors/literal_value.h"
#include "ravik/base/ascii_text.h"
#include "ravik/base/errors.h"
#include "ravik/base/ids.h"
#include "ravik/base/regex.h"
#include "ravik/log.h"
#include "ravik/python/parser.h"

namespace ravik::atom_detectors {
namespace {

using python::Field;
using python::Kind;
using python::Node;

const auto LOGGER = log::getLogger("ravik.atom_detectors.local_runtime_finder");

// These are searched for anywhere in the URL, so scheme and host are free, but the port must stand
// directly before the path.
constexpr std::array<std::string_view, 9> kEndpointPatterns = {
    ":11434/api/generate", ":11434/api/chat",   ":11434/api/tags", ":11434/api/pull", ":11434/api/push",
    ":11434/api/create",   ":11434/api/delete", ":11434/api/copy", ":11434/api/show",
};

// De-duplication keeps the higher score of two duplicates, so the order of these values matters: a
// post with an unknown model (0.95) replaces a nearby command run (0.9), and a known model (1.0)
// beats both.
constexpr double kKnownModelScore = 1.0;
constexpr double kGenerateOrChatScore = 0.95;
constexpr double kOtherEndpointScore = 0.8;
constexpr double kModelListOrPullScore = 0.6;
constexpr double kSubprocessScore = 0.9;
constexpr double kFallbackScore = 0.7;
// Both limits are inclusive and are used twice, by the pair test and as the reach of
// KeptDetections. They must agree, or the index would trim entries that the pair test still
// accepts.
constexpr long double kWidestDuplicateDistance = 10;
constexpr long double kWidestUnknownModelDistance = 5;

bool is_name(Node node, std::string_view id) { return node.is(Kind::Name) && node.identifier(Field::id) == id; }

bool is_text_constant(Node node, std::string_view text) {
  return node.is(Kind::Constant) && node.constant().type == python::ConstantValue::Type::Str &&
         node.constant().text == text;
}

// `module.attribute` as the callee of `call`, with one of the given attribute names.
bool calls_module_function(Node call, std::string_view module, std::initializer_list<std::string_view> names) {
  // Only the written name is compared and imports are not resolved, so `r.post(...)` after `import
  // requests as r` does not match.
  const Node callee = call.child(Field::func);
  if (!callee.is(Kind::Attribute) || !is_name(callee.child(Field::value), module)) return false;
  const auto attribute = callee.identifier(Field::attr);
  return std::find(names.begin(), names.end(), attribute.value_or("")) != names.end();
}

// The first positional argument when it is a list literal.
Node first_argument_list(Node call) {
  const python::NodeList arguments = call.children(Field::args);
  // A command given as one string or as a tuple ends here too; callers recognise the empty Node by
  // testing it with `!`.
  if (arguments.empty() || !arguments[0].is(Kind::List)) return Node();
  return arguments[0];
}

// Both model extractors start from this value and overwrite it only when they find a literal.
Json unknown_model() {
  Json model_info = Json::object();
  model_info["model"] = "unknown";
  return model_info;
}

Json detection(const std::string& detector, Json model, double confidence, std::string_view pattern_type,
               Json line_number) {
  Json map = Json::object();
  // The id is random, so looking at the same text twice gives different ids.
  map["id"] = ids::uuid4();
  map["provider"] = "ollama";
  map["model"] = std::move(model);
  map["framework"] = "ollama";
  map["confidence"] = confidence;
  map["detector"] = detector;
  map["pattern_type"] = pattern_type;
  map["line_number"] = std::move(line_number);
  return map;
}

// The fallback pattern of a post to one endpoint. Python's \s in a text pattern is any
// character that str.isspace() accepts, which is spelled out because PCRE2's \s differs.
std::string post_pattern(std::string_view endpoint) {
  const std::string space =
      R"([\t\n\x{0B}\f\r\x{1C}-\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A})"
      R"(\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";
  return "requests\\.post" + space + "*\\(" + space + "*[\"']https?://[^\"']*:11434/api/" + std::string(endpoint) +
         "[\"']";
}

struct FallbackPattern {
  Regex regex;
  std::string_view pattern_type;
};

const std::array<FallbackPattern, 2>& fallback_patterns() {
  // Built once, on first use; C++ makes this initialisation thread-safe, which concurrent looks
  // depend on. The order of the entries sets the order of the fallback's results.
  static const std::array<FallbackPattern, 2> patterns = {
      FallbackPattern{Regex(post_pattern("generate"), Regex::MULTILINE), "ollama_generate_api"},
      FallbackPattern{Regex(post_pattern("chat"), Regex::MULTILINE), "ollama_chat_api"},
  };
  return patterns;
}

bool mentions_a_module(std::string_view text) {
  return text.find("requests") != std::string_view::npos || text.find("subprocess") != std::string_view::npos;
}

// The text in Unicode normalisation form NFKC, or nullopt when it cannot be normalised.
std::optional<std::string> nfkc(std::string_view text) {
  // ICU takes the length as a 32-bit signed integer, so a longer text would not survive the cast
  // below.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string folded;
  icu::StringByteSink<std::string> sink(&folded);
  normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) return std::nullopt;
  return folded;
}

bool fallback_would_match(std::string_view content) {
  // Both patterns begin with this exact text, so a plain search can rule them out before a regular
  // expression runs.
  if (content.find("requests.post") == std::string_view::npos) return false;
  return std::any_of(
      fallback_patterns().begin(), fallback_patterns().end(),
      [content](const FallbackPattern& pattern) { return pattern.regex.search(content).has_value(); });
}

// Every recognised call is on a bare name `requests` or `subprocess`, and the fallback patterns
// need the text "requests" too. Text that can give neither is not parsed at all: its result is
// empty whether it parses or not.
// - In ASCII text such a name is written as that very word, in code: outside comments and
//   strings, or inside an f-string's replacement field.
// - Python folds identifiers to NFKC. One that folds to either name is made of characters that
//   each fold to ASCII letters, and it is bounded by ASCII characters (the tokenizer counts every
//   other character as part of an identifier), so folding the whole text leaves the name in it.
bool may_hold_detections(std::string_view content) {
  if (!is_ascii(content)) {
    // Finding the plain word first spares the normalisation of the whole text.
    if (mentions_a_module(content)) return true;
    const std::optional<std::string> folded = nfkc(content);
    // A text that cannot be normalised counts as a possible hit and goes on to the parser, so a
    // failure here loses no detection. A name written with fullwidth letters is found only after
    // folding.
    return !folded || mentions_a_module(*folded);
  }
  // The patterns also match inside comments and strings, which code_mentions leaves out. Without
  // the pattern test, a text that does not parse and has its only matching post in a comment would
  // lose its fallback detection.
  return mentions_a_module(content) &&
         (fallback_would_match(content) || code_mentions(content, {"requests", "subprocess"}));
}

}  // namespace

LocalRuntimeFinder::LocalRuntimeFinder() : BaseDetector("LocalRuntimeFinder") {}

std::vector<Json> LocalRuntimeFinder::detect(std::string_view content) const {
  return look(content).detections;
}

Look LocalRuntimeFinder::look(std::string_view content) const {
  const SourceFile file(content);
  return look_at_file(file);
}

Look LocalRuntimeFinder::look_at_file(const SourceFile& file) const {
  const std::string_view content = file.content();
  if (!may_hold_detections(content)) return {};
  std::vector<Json> detections;
  try {
    // The tree is requested inside the try so that a syntax error reaches the fallback below.
    const python::Tree& tree = file.tree();
    for (const Node node : tree.walk()) {
      if (!node.is(Kind::Call)) continue;
      if (auto found = _analyze_function_call(tree, node)) detections.push_back(std::move(*found));
    }
  } catch (const python::SyntaxError& error) {
    LOGGER->warning("Failed to parse content as Python: %s", error);
    // Anything collected so far is discarded, and the empty second member marks this as a look
    // that succeeded.
    return {_fallback_regex_detection(content), {}};
  } catch (const std::exception& error) {
    LOGGER->error("Error during AST analysis: %s", error);
    return {{}, error.what()};
  }
  return {_deduplicate_atoms(std::move(detections)), {}};
}

std::optional<Json> LocalRuntimeFinder::_analyze_function_call(const python::Tree& tree, Node call) const {
  if (_is_requests_post(call)) {
    const std::optional<Json> url_info = _extract_url_info(call);
    // A URL that is not a text literal yields no url_info, and a post to any other address is no
    // detection. The lookup and get_ref rely on _extract_url_info having set "url" as text
    // whenever it returns a map.
    if (!url_info || !_is_ollama_api_url((*url_info)["url"].get_ref<const std::string&>())) return std::nullopt;
    const Json model_info = _extract_model_from_call(tree, call);
    Json found =
        detection(detector_name, model_of(model_info), _calculate_confidence(*url_info, model_info),
                  entry_or(*url_info, "api_type", "ollama_api").get<std::string>(), call.lineno());
    LOGGER->debug("Detected Ollama LLM usage: %s", found);
    return found;
  }
  if (_is_ollama_subprocess(call)) {
    const Json model_info = _extract_model_from_subprocess(tree, call);
    // The score is the same whether or not a model was found, unlike that of a post.
    Json found = detection(detector_name, model_of(model_info), kSubprocessScore,
                           "ollama_subprocess", call.lineno());
    LOGGER->debug("Detected Ollama subprocess usage: %s", found);
    return found;
  }
  return std::nullopt;
}

bool LocalRuntimeFinder::_is_requests_post(Node call) { return calls_module_function(call, "requests", {"post"}); }

bool LocalRuntimeFinder::_is_ollama_subprocess(Node call) {
  if (!calls_module_function(call, "subprocess", {"run", "call", "Popen"})) return false;
  const Node command = first_argument_list(call);
  if (!command) return false;
  const python::NodeList words = command.children(Field::elts);
  // The whole word must be equal, so a command given as "/usr/bin/ollama" is not recognised. The
  // test for an empty list has to come first, as it guards words[0].
  return !words.empty() && is_text_constant(words[0], "ollama");
}

std::optional<Json> LocalRuntimeFinder::_extract_url_info(Node call) {
  const python::NodeList arguments = call.children(Field::args);
  // A call that passes its address only as `url=` has no positional argument and ends here.
  if (arguments.empty()) return std::nullopt;
  const Node first = arguments[0];
  // An f-string is a different node kind in Python's syntax tree and a bytes literal has another
  // constant type, so both are refused.
  if (!first.is(Kind::Constant) || first.constant().type != python::ConstantValue::Type::Str) return std::nullopt;
  const std::string_view url = first.constant().text;
  Json url_info = Json::object();
  url_info["url"] = std::string(url);
  url_info["api_type"] = _classify_ollama_api_type(url);
  return url_info;
}

bool LocalRuntimeFinder::_is_ollama_api_url(std::string_view url) {
  return std::any_of(kEndpointPatterns.begin(), kEndpointPatterns.end(),
                     [url](std::string_view pattern) { return url.find(pattern) != std::string_view::npos; });
}

std::string LocalRuntimeFinder::_classify_ollama_api_type(std::string_view url) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes = {{
      {"/api/generate", "ollama_generate_api"},
      {"/api/chat", "ollama_chat_api"},
      {"/api/tags", "ollama_model_list"},
      {"/api/pull", "ollama_model_pull"},
  }};
  for (const auto& [path, api_type] : kTypes) {
    // The first path in table order wins. A URL ending in ":11434/api/show" contains none of the
    // four and gets the general "ollama_api".
    if (url.find(path) != std::string_view::npos) return std::string(api_type);
  }
  return "ollama_api";
}

Json LocalRuntimeFinder::_extract_model_from_call(const python::Tree& tree, Node call) {
  Json model_info = unknown_model();
  for (const Node keyword : call.children(Field::keywords)) {
    const Node body = keyword.child(Field::value);
    // An unpacked `**options` argument has no name and is skipped, as is a `json=` value that is
    // not a map literal, such as a variable.
    if (keyword.identifier(Field::arg) != "json" || !body.is(Kind::Dict)) continue;
    const python::NodeList keys = body.children(Field::keys);
    const python::NodeList values = body.children(Field::values);
    // Keys and values are parallel lists; testing both lengths keeps the index inside the shorter
    // one.
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) {
      // A "model" entry whose value is a variable or a call is passed over and the search goes on.
      // For {"model": "llama3", "stream": False} the first pair matches and the result is
      // "llama3".
      if (is_text_constant(keys[i], "model") && values[i].is(Kind::Constant)) {
        model_info["model"] = literal_json(tree, values[i]);
        break;
      }
    }
  }
  return model_info;
}

Json LocalRuntimeFinder::_extract_model_from_subprocess(const python::Tree& tree, Node call) {
  Json model_info = unknown_model();
  const Node command = first_argument_list(call);
  if (!command) return model_info;
  const python::NodeList words = command.children(Field::elts);
  // Stopping one short keeps words[i + 1] in range, and writing the bound as a sum avoids unsigned
  // wrap-around on an empty list. ["ollama", "pull", "llama3"] gives "llama3" at i = 1, while
  // ["ollama", "run", "llama3"] stays "unknown".
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (is_text_constant(words[i], "pull") && words[i + 1].is(Kind::Constant)) {
      model_info["model"] = literal_json(tree, words[i + 1]);
      break;
    }
  }
  return model_info;
}

double LocalRuntimeFinder::_calculate_confidence(const Json& url_info, const Json& model_info) {
  const Json api_type = entry_or(url_info, "api_type", nullptr);
  // The base score is returned only if neither test below applies. With an unknown model a chat
  // post gets 0.95, a show post 0.8 and a tags post 0.6; with a known model each of them gets 1.0.
  const double base = api_type == "ollama_generate_api" || api_type == "ollama_chat_api" ? kGenerateOrChatScore
                                                                                         : kOtherEndpointScore;
  if (is_known_model(model_of(model_info))) return kKnownModelScore;
  if (api_type == "ollama_model_list" || api_type == "ollama_model_pull") return kModelListOrPullScore;
  return base;
}

std::vector<Json> LocalRuntimeFinder::_deduplicate_atoms(std::vector<Json> atoms) const {
  if (atoms.empty()) return atoms;
  std::vector<std::pair<long double, Json*>> by_line;
  by_line.reserve(atoms.size());
  // The pointers refer to elements of `atoms`, which must not grow or shrink until the loop below
  // has moved them out.
  for (Json& atom : atoms) by_line.emplace_back(line_of(atom), &atom);
  // KeptDetections needs ascending lines. Stability leaves detections on one line in the order
  // they were found, which decides who stays when their scores are equal.
  std::stable_sort(by_line.begin(), by_line.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  KeptDetections kept(&_are_atoms_duplicates, kWidestDuplicateDistance,
                      kWidestUnknownModelDistance);
  for (const auto& [line, atom] : by_line) {
    const std::optional<std::size_t> duplicate = kept.first_duplicate(*atom, line);
    if (!duplicate) {
      kept.keep(std::move(*atom), line);
    } else if (confidence_of(*atom) > confidence_of(kept[*duplicate])) {
      kept.drop(*duplicate);
      kept.keep(std::move(*atom), line);
    }
  }
  // Logged before take, which resets the size to zero; `atoms` still has its first size because
  // only its elements were moved.
  LOGGER->info("Deduplicated %d atoms to %d atoms", atoms.size(), kept.size());
  return kept.take();
}

bool LocalRuntimeFinder::_are_atoms_duplicates(const Json& atom1, const Json& atom2) {
  if (!python_equal(entry_or(atom1, "provider", nullptr), entry_or(atom2, "provider", nullptr))) return false;
  if (!python_equal(entry_or(atom1, "framework", nullptr), entry_or(atom2, "framework", nullptr))) return false;
  const long double distance = std::fabs(line_of(atom1) - line_of(atom2));
  if (distance > kWidestDuplicateDistance) return false;
  const Json& model1 = model_of(atom1);
  const Json& model2 = model_of(atom2);
  const bool both_known = is_known_model(model1) && is_known_model(model2);
  if (both_known) return python_equal(model1, model2);
  return distance <= kWidestUnknownModelDistance;
}

std::vector<Json> LocalRuntimeFinder::_fallback_regex_detection(std::string_view content) const {
  std::vector<Json> found;
  for (const FallbackPattern& pattern : fallback_patterns()) {
    // Matches come in text order, so the line breaks are counted once, from match to match.
    std::size_t counted_to = 0;
    // Both counters start again for each pattern, because its matches begin from the top of the
    // text once more.
    std::ptrdiff_t line = 1;
    for (const Regex::Match& match : pattern.regex.find_all(content)) {
      line += std::count(content.begin() + static_cast<std::ptrdiff_t>(counted_to),
                         content.begin() + static_cast<std::ptrdiff_t>(match.start), '\n');
      counted_to = match.start;
      found.push_back(detection(detector_name, "unknown", kFallbackScore, pattern.pattern_type, line));
    }
  }
  return found;
}

}  // namespace ravik::atom_detectors
