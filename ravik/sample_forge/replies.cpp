// Readers of model replies that should hold JSON but come fenced, wrapped in prose or slightly
// malformed. Each reader tries a fixed list of readings of the reply in turn and takes the first
// that parses and passes its test.

#include <string_view>

#include "ravik/base/errors.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/regex.h"
#include "ravik/base/text.h"
#include "ravik/log.h"
#include "ravik/sample_forge/sample_forge.h"

namespace ravik {
namespace {

const auto LOGGER = log::getLogger("ravik.sample_forge");

// How much of a hopeless reply the final error line shows.
constexpr long kExcerptLength = 500;

struct Strategy {
  const char* name;
  std::string (*transform)(const std::string&);
};

std::string as_received(const std::string& text) { return text; }

// Drops a code fence that encloses the whole reply.
std::string clean_markdown(const std::string& text) {
  const std::string stripped = text::strip(text);
  if (text::starts_with(stripped, "```json") && text::ends_with(stripped, "```")) {
    return text::strip(text::slice(stripped, 7, -3));
  }
  if (text::starts_with(stripped, "```") && text::ends_with(stripped, "```")) {
    return text::strip(text::slice(stripped, 3, -3));
  }
  return stripped;
}

// From the first "{" to the last "}".
std::string extract_json_object(const std::string& text) {
  static const Regex object(R"(\{.*\})", Regex::DOTALL);
  const auto match = object.search(text);
  return match ? match->str() : text;
}

// The first "[" ... "]" span that starts and ends with an object, else the widest "[" ... "]".
std::string extract_json_array(const std::string& text) {
  static const Regex array(R"(\[\s*\{.*?\}\s*\])", Regex::DOTALL);
  if (const auto match = array.search(text)) return match->str();
  const auto open = text.find('[');
  const auto close = text.rfind(']');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    return text.substr(open, close - open + 1);
  }
  return text;
}

// Textual repairs: trailing commas, missing commas between objects, bare inner quotes. They do
// not know where strings begin, so they can also damage valid JSON; later strategies and the
// partial recovery are there for that.
std::string fix_json_issues(const std::string& text) {
  static const Regex trailing_comma(R"(,(\s*[}\]]))");
  static const Regex adjacent_objects(R"(}\s*{)");
  static const Regex inner_quotes(R"re((?<!\\)"([^"]*)"([^"]*)"([^"]*)"(?=\s*[,}\]]))re");
  std::string fixed = trailing_comma.sub(R"(\1)", text);
  fixed = adjacent_objects.sub("},{", fixed);
  return inner_quotes.sub(R"re("\1\"\2\"\3")re", fixed);
}

std::string clean_and_extract_object(const std::string& text) { return extract_json_object(clean_markdown(text)); }

std::string clean_extract_and_fix(const std::string& text) {
  return fix_json_issues(extract_json_array(clean_markdown(text)));
}

bool is_example(const Json& value) { return value.is_object() && value.contains("input") && value.contains("output"); }

// Standalone example objects nested at most one level deep, wherever they stand in the text.
std::vector<Json> parse_partial_json(const std::string& text) {
  static const Regex shallow_object(R"(\{[^{}]*(?:\{[^{}]*\}[^{}]*)*\})");
  std::vector<Json> examples;
  for (const Regex::Match& match : shallow_object.find_all(text)) {
    Json value;
    try {
      value = loads(match.str());
    } catch (const DecodeError&) {
      continue;
    }
    if (is_example(value)) examples.push_back(std::move(value));
  }
  return examples;
}

// The start of the reply as a quoted literal, so line breaks and odd characters stay visible.
std::string excerpt(const std::string& response) {
  return python_repr(Json(text::slice(response, 0, kExcerptLength)));
}

// Whether a parsed reply is a semantic description, logging why not.
bool is_semantic_description(const Json& value) {
  if (!value.is_object()) {
    LOGGER->debug("Result is not a dict: %s", value.type_name());
    return false;
  }
  if (!value.contains("template_semantics")) {
    LOGGER->debug("Missing 'template_semantics' key in response");
    return false;
  }
  return true;
}

std::vector<Json> examples_in(const Json& value) {
  std::vector<Json> examples;
  if (!value.is_array()) return examples;
  for (const Json& item : value) {
    if (is_example(item)) examples.push_back(item);
  }
  return examples;
}

}  // namespace

Json parse_semantic_response(const std::string& response) {
  static const Strategy strategies[] = {
      {"direct", as_received},
      {"clean_markdown", clean_markdown},
      {"extract_object", extract_json_object},
      {"clean_and_extract", clean_and_extract_object},
  };
  LOGGER->debug("Parsing semantic analysis response");
  for (const Strategy& strategy : strategies) {
    try {
      const std::string candidate = strategy.transform(response);
      LOGGER->debug("Trying semantic strategy '%s'", strategy.name);
      Json value;
      try {
        value = loads(candidate);
      } catch (const DecodeError& error) {
        LOGGER->debug("Semantic strategy '%s' failed: %s", strategy.name, error);
        continue;
      }
      if (!is_semantic_description(value)) continue;
      LOGGER->info("Successfully parsed semantic response using strategy '%s'", strategy.name);
      return value;
    } catch (const std::exception& error) {
      LOGGER->debug("Semantic strategy '%s' failed with unexpected error: %s", strategy.name, error);
    }
  }
  LOGGER->error("All semantic parsing strategies failed. Raw response: %s", excerpt(response));
  throw InvalidValueError("Could not parse semantic JSON from LLM response after trying all strategies");
}

std::vector<Json> robust_json_parse(const std::string& response) {
  static const Strategy strategies[] = {
      {"direct", as_received},
      {"clean_markdown", clean_markdown},
      {"extract_array", extract_json_array},
      {"fix_issues", clean_extract_and_fix},
  };
  LOGGER->debug("Attempting to parse JSON from LLM response");
  for (const Strategy& strategy : strategies) {
    try {
      const std::string candidate = strategy.transform(response);
      LOGGER->debug("Trying strategy '%s'", strategy.name);
      Json value;
      try {
        value = loads(candidate);
      } catch (const DecodeError& error) {
        LOGGER->debug("Strategy '%s' failed: %s", strategy.name, error);
        continue;
      }
      std::vector<Json> examples = examples_in(value);
      if (examples.empty()) continue;
      LOGGER->info("Successfully parsed JSON using strategy '%s' with %d valid items", strategy.name,
                   examples.size());
      return examples;
    } catch (const std::exception& error) {
      LOGGER->debug("Strategy '%s' failed with unexpected error: %s", strategy.name, error);
    }
  }
  try {
    LOGGER->debug("Attempting partial JSON recovery");
    std::vector<Json> recovered = parse_partial_json(response);
    if (!recovered.empty()) {
      LOGGER->warning("Recovered %d objects using partial parsing", recovered.size());
      return recovered;
    }
  } catch (const std::exception& error) {
    LOGGER->debug("Partial recovery failed: %s", error);
  }
  LOGGER->error("All JSON parsing strategies failed. Raw response: %s", excerpt(response));
  throw InvalidValueError("Could not parse JSON from LLM response after trying all strategies");
}

}  // namespace ravik
