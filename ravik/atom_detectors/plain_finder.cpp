#include "ravik/atom_detectors/plain_finder.h"

#include <charconv>
#include <cmath>

#include "ravik/base/errors.h"
#include "ravik/base/failure_causes.h"
#include "ravik/base/json_text.h"
#include "ravik/base/text.h"
#include "ravik/base/ids.h"
#include "ravik/llm/chat_bridge.h"
#include "ravik/log.h"

namespace ravik::atom_detectors {
namespace {

const auto LOGGER = log::getLogger("ravik.atom_detectors.plain_finder");

// Python's name for the kind of a JSON value, as an error text shows it.
std::string python_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "dict";
    case Json::value_t::array:
      return "list";
    case Json::value_t::string:
      return "str";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::null:
      return "NoneType";
    default:
      return "int";
  }
}

// A value of the answer that goes into the detection as it stands. A list or a map there would
// travel into the atom store, which can only hold single values.
const Json& single_value(const Json& answer, const char* key) {
  const auto found = answer.find(key);
  if (found == answer.end()) throw MissingKeyError(key);
  if (found->is_structured()) {
    throw WrongTypeError(std::string("'") + key + "' must be a single JSON value, not a " + python_kind(*found));
  }
  return *found;
}

// A name in the detection: text as it stands, anything else no value. The store, the roster's
// filters and its sorting all take these as names.
Json text_or_absent(const Json& answer, const char* key) {
  const Json& value = single_value(answer, key);
  return value.is_string() ? value : Json(nullptr);
}

// The answer's line as an integer (a whole number, or a text of one, is taken as that number);
// anything else refuses the detection, since a call site without a line cannot be placed.
Json line_number_of(const Json& answer) {
  if (!answer.contains("line_number")) return 1;
  const Json& value = single_value(answer, "line_number");
  if (value.is_number_integer()) return value;
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
      return static_cast<std::int64_t>(number);
    }
  } else if (value.is_string()) {
    const std::string digits = text::strip(value.get<std::string>());
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) return number;
  }
  throw WrongTypeError("'line_number' must be an integer, not " + dumps(value));
}

}  // namespace

SimpleLLMDetector::SimpleLLMDetector() : LLMBasedDetector("SimpleLLMDetector") {}

std::optional<Json> SimpleLLMDetector::_analyze_with_llm(const std::string& code,
                                                         std::string& failure) const {
  // A reply that is the gateway's error text is no JSON either; the gateway noted its cause.
  const ItemCause cause;
  try {
    Json parameters = Json::object();
    parameters["code_snippet"] = code;
    const std::string reply = llm::interact_with_llm({.task_name = "llm_detection", .parameters = parameters});
    Json answer = loads(reply);
    if (answer.is_null()) return std::nullopt;
    if (!answer.is_object()) throw WrongTypeError("expected the answer to be a dict, got " + python_kind(answer));
    return answer;
  } catch (const DecodeError& error) {
    LOGGER->error("LLM analysis failed: %s", error);
    failure = error.what();
    cause.note("the model's reply is not JSON");
  } catch (const std::exception& error) {
    LOGGER->error("LLM analysis failed: %s", error);
    failure = error.what();
    cause.note(std::string("the model's reply is unusable: ") + error.what());
  }
  return std::nullopt;
}

std::vector<Json> SimpleLLMDetector::detect(std::string_view content) const {
  return look(content).detections;
}

Look SimpleLLMDetector::look(std::string_view content) const {
  Look result;
  try {
    const std::optional<Json> answer = _analyze_with_llm(std::string(content), result.failure);
    if (!answer || answer->empty()) return result;
    Json found = Json::object();
    found["id"] = ids::uuid4();
    found["provider"] = text_or_absent(*answer, "provider");
    found["model"] = text_or_absent(*answer, "model_name");
    found["framework"] = text_or_absent(*answer, "framework");
    found["confidence"] = single_value(*answer, "confidence");
    found["detector"] = detector_name;
    found["line_number"] = line_number_of(*answer);
    result.detections.push_back(std::move(found));
  } catch (const std::exception& error) {
    LOGGER->error("Error processing content: %s", error);
    result.failure = error.what();
    note_failure(std::string("the model's reply is unusable: ") + error.what());
  }
  return result;
}

}  // namespace ravik::atom_detectors
