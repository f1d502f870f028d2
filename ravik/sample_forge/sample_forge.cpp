// The synthetic example generator: from an atom's stored template, task metadata and semantic
// description to a model request, and from the model's reply back to parameter values.

#include "ravik/sample_forge/sample_forge.h"

#include <algorithm>
#include <array>

#include "ravik/base/errors.h"
#include "ravik/base/failure_causes.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/regex.h"
#include "ravik/base/text.h"
#include "ravik/configuration.h"
#include "ravik/db/store_gateway.h"
#include "ravik/llm/chat_bridge.h"
#include "ravik/log.h"

namespace ravik {
namespace {

const auto LOGGER = log::getLogger("ravik.sample_forge");

constexpr std::array<const char*, 6> kTemplateSemanticsFields = {
    "template_purpose", "domain_context",   "output_structure",
    "output_description", "complexity_level", "language_style"};
constexpr std::array<const char*, 5> kParameterSemanticsFields = {
    "semantic_type", "semantic_description", "value_domain", "value_pattern", "generation_strategy"};
// Each of these must be filled in, unlike the semantic fields above, which default to empty text.
constexpr std::array<const char*, 5> kTaskMetadataFields = {"task_type", "input_format", "output_format",
                                                            "domain", "style"};

// The task metadata the request needs, in the order it is sent; the first empty field is named.
Json task_metadata(const Atom& atom, const std::string& atom_id) {
  // generate_dataset_for_atom calls this inside its try block, so the errors thrown here end as an
  // empty dataset there and do not reach its caller.
  if (!atom.atom_metadata) {
    note_failure("no task metadata to write examples from ('ravik mine-traits' stores it)");
    throw InvalidValueError("Atom " + atom_id + " has no metadata - cannot generate synthetic data");
  }
  const Json metadata = atom.atom_metadata->to_dict();
  Json fields = Json::object();
  for (const char* field : kTaskMetadataFields) {
    // An empty value is treated like a missing one, and the check stops at the first such field,
    // so the error names one field even if several are lacking.
    if (!truthy(metadata[field])) {
      note_failure(std::string("the task metadata lacks its ") + field);
      throw InvalidValueError("Atom " + atom_id + " metadata missing " + field);
    }
    fields[field] = metadata[field];
  }
  return fields;
}

Json template_semantics_of(const Json& record) {
  Json semantics = Json::object();
  // A field the record lacks becomes "", so the request has the same keys for every atom.
  for (const char* field : kTemplateSemanticsFields) semantics[field] = record.value(field, Json(""));
  return semantics;
}

Json parameter_semantics_of(const Json& record) {
  Json semantics = Json::object();
  for (const char* field : kParameterSemanticsFields) semantics[field] = record.value(field, Json(""));
  // Handed on as the stored text: the model reads it as well as a decoded value.
  semantics["constraints"] = record.value("constraints_json", Json("{}"));
  return semantics;
}

// Gaps in a stored example are filled with a null value, the type "common_case" and a confidence
// of 0.9.
Json example_of(const Json& record) {
  return {{"value", record.value("example_value", Json(nullptr))},
          {"type", record.value("example_type", Json("common_case"))},
          {"confidence", record.value("confidence_score", Json(0.9))}};
}

// The value of a template's single parameter, guessed from the filled-in text.
std::optional<std::string> guess_single_value(const std::string& filled_template, const std::string& name) {
  // Quoted text is the strongest hint and is tried first. With several quoted spans the last is
  // taken: Write about "cats" and 'dogs' gives dogs.
  static const Regex quoted(R"(['"]([^'"]+)['"])");
  const auto quotes = quoted.find_all(filled_template);
  if (!quotes.empty()) {
    const std::string value = *quotes.back().group(1);
    LOGGER->debug("Extracted %s from quotes: %s", name, value);
    return value;
  }

  // Tried in this order when nothing is quoted. The capture runs on to the next punctuation mark
  // or line break, so "Write about life on Mars, please" gives "life on Mars", and a leading "the"
  // is left out.
  static const std::array<Regex, 3> phrases = {
      Regex(R"((?:for|about|of|on|with|regarding)\s+(?:the\s+)?([^.,:;!?\n]+))", Regex::IGNORECASE),
      Regex(R"((?:called|named|known as)\s+(?:the\s+)?([^.,:;!?\n]+))", Regex::IGNORECASE),
      Regex(R"((?:is|are)\s+(?:the\s+)?([^.,:;!?\n]+))", Regex::IGNORECASE),
  };
  for (const Regex& phrase : phrases) {
    const auto matches = phrase.find_all(filled_template);
    if (matches.empty()) continue;
    const std::string value = text::strip_chars(text::strip(*matches.back().group(1)), "'\"");
    // An empty capture, or one of 100 or more, is more likely a clause than a value, so the next
    // phrase gets its turn.
    if (!value.empty() && text::length(value) < 100) {
      LOGGER->debug("Extracted %s from pattern: %s", name, value);
      return value;
    }
  }

  static const Regex capitalised(R"(\b[A-Z][a-zA-Z\s]+[a-zA-Z]\b)");
  static const std::array<std::string_view, 7> instruction_verbs = {"Create",  "Generate", "Write", "Make",
                                                                    "Provide", "Give",     "Show"};
  // Last resort: the first capitalised run that is short enough and is not just an instruction
  // verb. "Create: Paris" has the runs "Create", which is skipped, and "Paris", which is returned.
  for (const Regex::Match& match : capitalised.find_all(filled_template)) {
    const std::string value = text::strip(match.str());
    const bool verb = std::find(instruction_verbs.begin(), instruction_verbs.end(), value) != instruction_verbs.end();
    if (!verb && text::length(value) < 50) {
      LOGGER->debug("Extracted %s from capitalized: %s", name, value);
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

// Brace fields are collected before percent fields wherever they stand, so "%(a)s {b}" gives b,
// then a. A repeated name is kept once, at its first place. The order matters to
// _extract_parameter_values_from_template, which numbers values by position.
std::vector<std::string> template_parameter_names(const std::string& template_text) {
  static const Regex brace_field(R"(\{([^}]+)\})");
  static const Regex percent_field(R"(%\(([^)]+)\)[sd])");
  std::vector<std::string> names;
  for (const Regex* field : {&brace_field, &percent_field}) {
    for (const Regex::Match& match : field->find_all(template_text)) {
      const std::string name = *match.group(1);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

std::int64_t examples_count_setting(const Json& setting) {
  if (setting.is_number_integer()) return setting.get<std::int64_t>();
  static const Regex decimal(R"([+-]?[0-9]+)");
  if (setting.is_string()) {
    const std::string digits = text::strip(setting.get<std::string>());
    // The whole text must be a number, since stoll alone would read "12abc" as 12. Surrounding
    // blanks and a sign are accepted, so " +12 " gives 12, while "1e3" is an error.
    if (decimal.full_match(digits)) {
      try {
        return std::stoll(digits);
      } catch (const std::out_of_range&) {
        // Falls through to the error below: no count that large is meant.
      }
    }
  }
  throw InvalidValueError("invalid literal for int() with base 10: " + python_repr(setting));
}

SampleForge::SampleForge() { LOGGER->info("SampleForge initialized"); }

// Failures come out in two ways. A missing atom, an unusable template or a bad count setting
// throws; from the model request on, errors are logged and noted as the cause, and an empty list
// is returned. generate_and_save turns that empty list back into an InvalidValueError.
std::vector<Json> SampleForge::generate_dataset_for_atom(const std::string& atom_id,
                                                         std::optional<std::int64_t> examples_count) const {
  LOGGER->info("Generating synthetic dataset for atom %s", atom_id);
  const auto atom = db::get_atom(atom_id);
  if (!atom) throw InvalidValueError("Atom " + atom_id + " not found in database");
  // The setting is read just when the caller gives no count, so a malformed setting does not
  // disturb a call with an explicit one.
  const std::int64_t count =
      examples_count ? *examples_count
                     : examples_count_setting(configuration().get("RAVIK_SYNTHETIC_DATA_DEFAULT_COUNT"));
  if (!atom->template_) {
    note_failure("no template to learn from");
    throw InvalidValueError("Atom " + atom_id + " has no template - cannot generate synthetic data");
  }
  // A reference into the atom, which must therefore outlive the request built further down.
  const Json& template_text = atom->template_->template_;
  if (!truthy(template_text)) {
    note_failure("no template to learn from");
    throw InvalidValueError("Atom " + atom_id + " has empty template - cannot generate synthetic data");
  }
  if (!template_text.is_string()) throw WrongTypeError("Atom " + atom_id + " has a template that is not text");
  const std::vector<std::string> params = template_parameter_names(template_text.get<std::string>());
  // Without a parameter there is nothing to vary between examples, so the model is not called.
  if (params.empty()) {
    note_failure("a template without parameters to vary");
    throw InvalidValueError("No parameters found in template for atom " + atom_id);
  }

  const Json semantic_info = _load_semantic_information(atom_id);
  if (semantic_info.empty()) {
    LOGGER->warning("No semantic information found for atom %s, using basic metadata only", atom_id);
  }

  // A reply that is the gateway's error text holds no examples; the gateway noted its cause.
  const ItemCause cause;
  try {
    LOGGER->info("Calling LLM for atom %s", atom_id);
    Json parameters = task_metadata(*atom, atom_id);
    parameters["examples_count"] = count;
    parameters["template_text"] = template_text;
    parameters["semantic_info"] = semantic_info;
    const std::string reply =
        llm::interact_with_llm({.task_name = "generate_semantic_dataset", .parameters = parameters});
    LOGGER->info("Received response from LLM for atom %s", atom_id);
    std::vector<Json> examples = _parse_json_response(reply, params);
    // _parse_json_response reports an unreadable reply as an empty list and not as an exception,
    // so the cause has to be noted here.
    if (examples.empty()) cause.note("the model's reply holds no usable examples");
    LOGGER->info("Successfully generated synthetic dataset for atom %s with %d examples", atom_id,
                 examples.size());
    return examples;
  } catch (const std::exception& error) {
    LOGGER->error("Generation failed for atom %s: %s", atom_id, error);
    cause.note(error.what());
    return {};
  }
}

Json SampleForge::_load_semantic_information(const std::string& atom_id) const {
  try {
    // The three keys are present even when nothing is stored for the atom. An entirely empty
    // object thus means that loading failed, which is what the caller's empty() test detects.
    Json info = {{"template_semantics", Json::object()},
                 {"parameter_semantics", Json::object()},
                 {"parameter_examples", Json::object()}};
    if (const auto record = db::get_template_semantics(atom_id)) {
      info["template_semantics"] = template_semantics_of(*record);
    }
    for (const Json& record : db::get_parameter_semantics(atom_id)) {
      const Json name = record.value("parameter_name", Json(nullptr));
      // Records without a name are skipped, as nothing could refer to them; if a name occurs
      // twice, the later record replaces the earlier.
      if (truthy(name))
        info["parameter_semantics"][python_str(name)] = parameter_semantics_of(record);
    }
    // Examples are looked up just for parameters that have semantics. The loop walks one inner map
    // and writes to another that already exists, so the iteration is not disturbed.
    for (const auto& parameter : info["parameter_semantics"].items()) {
      Json examples = Json::array();
      for (const Json& record : db::get_parameter_examples(atom_id, parameter.key())) {
        examples.push_back(example_of(record));
      }
      // A parameter without stored examples gets no key at all, not an empty list.
      if (!examples.empty()) info["parameter_examples"][parameter.key()] = std::move(examples);
    }
    LOGGER->info("Loaded semantic information for atom %s: template=%s, params=%d, examples=%d", atom_id,
                 info["template_semantics"].empty() ? "❌" : "✅", info["parameter_semantics"].size(),
                 info["parameter_examples"].size());
    return info;
  } catch (const std::exception& error) {
    LOGGER->error("Failed to load semantic information for atom %s: %s", atom_id, error);
    return Json::object();
  }
}

std::vector<Json> SampleForge::_parse_json_response(const std::string& response,
                                                    const std::vector<std::string>& params) const {
  try {
    std::vector<Json> examples;
    // robust_json_parse throws when it finds no example in the reply; the handler below turns that
    // into an empty list.
    for (const Json& item : robust_json_parse(response)) {
      if (!item.is_object() || !item.contains("input") || !item.contains("output")) continue;
      // One example with a non-text input discards the whole reply, including the examples already
      // gathered, because the throw leaves the loop.
      if (!item["input"].is_string()) throw WrongTypeError("an example's input is not text");
      // For the parameter "topic", the input "Write a poem about the sea." becomes {"topic":
      // "sea"}, and the output is then added beside it.
      Json example = _extract_parameter_values_from_template(item["input"].get<std::string>(), params);
      example["output"] = item["output"];
      examples.push_back(std::move(example));
    }
    return examples;
  } catch (const std::exception& error) {
    LOGGER->error("Failed to parse JSON response: %s", error);
    return {};
  }
}

Json SampleForge::_extract_parameter_values_from_template(const std::string& filled_template,
                                                          const std::vector<std::string>& params) const {
  // A guess is tried just for a single parameter, since guess_single_value yields one value and
  // cannot tell which of several names it belongs to.
  if (params.size() == 1) {
    if (const auto value = guess_single_value(filled_template, params.front())) return {{params.front(), *value}};
  }
  Json values = Json::object();
  for (std::size_t position = 0; position < params.size(); ++position) {
    // Numbered from 1 in the order of params, so ["name", "topic"] gets "extracted_value_1" and
    // "extracted_value_2".
    values[params[position]] = "extracted_value_" + std::to_string(position + 1);
  }
  LOGGER->warning("Could not extract parameter values from template: %s", text::slice(filled_template, 0, 100));
  return values;
}

}  // namespace ravik
