#include "ravik/atom_detectors/plain_finder.h"

#include "ravik/base/errors.h"
#include "ravik/base/ids.h"
#include "ravik/llm/chat_bridge.h"
#include "ravik/log.h"

namespace ravik::atom_detectors {
namespace {

const log::Logger& LOGGER() {
  static const auto instance = log::getLogger("ravik.atom_detectors.plain_finder");
  return *instance;
}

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

}  // namespace

SimpleLLMDetector::SimpleLLMDetector() : LLMBasedDetector("SimpleLLMDetector") {}

std::optional<Json> SimpleLLMDetector::_analyze_with_llm(const std::string& code) const {
  try {
    Json parameters = Json::object();
    parameters["code_snippet"] = code;
    const std::string reply = llm::interact_with_llm({.task_name = "llm_detection", .parameters = parameters});
    Json answer = loads(reply);
    if (answer.is_null()) return std::nullopt;
    if (!answer.is_object()) throw WrongTypeError("expected the answer to be a dict, got " + python_kind(answer));
    return answer;
  } catch (const std::exception& error) {
    LOGGER().error("LLM analysis failed: %s", error);
    return std::nullopt;
  }
}

std::vector<Json> SimpleLLMDetector::detect(std::string_view content) const {
  std::vector<Json> result;
  try {
    const std::optional<Json> answer = _analyze_with_llm(std::string(content));
    if (!answer || answer->empty()) return result;
    Json found = Json::object();
    found["id"] = ids::uuid4();
    found["provider"] = single_value(*answer, "provider");
    found["model"] = single_value(*answer, "model_name");
    found["framework"] = single_value(*answer, "framework");
    found["confidence"] = single_value(*answer, "confidence");
    found["detector"] = detector_name;
    found["line_number"] = answer->contains("line_number") ? single_value(*answer, "line_number") : Json(1);
    result.push_back(std::move(found));
  } catch (const std::exception& error) {
    LOGGER().error("Error processing content: %s", error);
  }
  return result;
}

}  // namespace ravik::atom_detectors
