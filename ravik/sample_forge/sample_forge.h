#pragma once
// Synthetic input/output examples for an atom, asked of a language model on the strength of the
// atom's stored template, task metadata and semantic description, and written to dataset files;
// with the tolerant readers of model replies that are meant to hold JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ravik/base/json_text.h"

namespace ravik {

// The object of a semantic-analysis reply that holds "template_semantics", found in the reply as
// given, inside a code fence or amid prose. Raises InvalidValueError when no reading yields one.
Json parse_semantic_response(const std::string& response);

// The example objects (each with "input" and "output") of a dataset reply, in reply order; never
// empty. Fenced, embedded and slightly malformed arrays are repaired, and standalone objects are
// recovered as a last resort. Raises InvalidValueError when nothing usable is found.
std::vector<Json> robust_json_parse(const std::string& response);

// The distinct placeholder names of a template: the text inside every "{...}" field, then every
// name of a "%(name)s" or "%(name)d" field, each once, in order of first appearance.
std::vector<std::string> template_parameter_names(const std::string& template_text);

// A count setting as an integer: an integer as it is, text as Python's int() reads it (optional
// sign, decimal digits, surrounding whitespace). Anything else raises InvalidValueError.
std::int64_t examples_count_setting(const Json& setting);

class SampleForge {
 public:
  SampleForge();

  // Examples for the atom: maps of template-parameter values followed by "output". The count
  // defaults to the RAVIK_SYNTHETIC_DATA_DEFAULT_COUNT setting. Raises InvalidValueError for an
  // atom that is unknown or has no usable template; a missing piece of task metadata or an
  // unusable reply gives an empty list.
  std::vector<Json> generate_dataset_for_atom(const std::string& atom_id,
                                              std::optional<std::int64_t> examples_count = std::nullopt) const;

  // Writes the examples, each with a "metadata" entry, to a new "synthetic_data_*.json" file in
  // `output_dir` (created when missing) and returns the file's path.
  std::string save_dataset_to_json(const std::vector<Json>& dataset, const std::string& atom_id,
                                   const std::string& output_dir = ".") const;

  // generate_dataset_for_atom, then save_dataset_to_json; an empty result raises.
  std::string generate_and_save(const std::string& atom_id, std::optional<std::int64_t> examples_count = std::nullopt,
                                const std::string& output_dir = ".") const;

  // Public only so that tests can reach it.
  // The stored semantic description as the model is given it: {"template_semantics",
  // "parameter_semantics", "parameter_examples"}, or an empty map when the store failed.
  Json _load_semantic_information(const std::string& atom_id) const;

  // Public only so that tests can reach it.
  // A guess at the parameter values that filled the template: heuristics for a single
  // parameter, numbered placeholders otherwise.
  Json _extract_parameter_values_from_template(const std::string& filled_template,
                                               const std::vector<std::string>& params) const;

 private:
  // The examples of a dataset reply; an empty list when the reply is unusable.
  std::vector<Json> _parse_json_response(const std::string& response,
                                         const std::vector<std::string>& params) const;
};

}  // namespace ravik
