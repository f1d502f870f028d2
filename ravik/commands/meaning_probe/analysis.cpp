// The semantic analysis of one atom: everything known about its call site goes to the model,
// and the description that comes back goes to the semantic analysis store.

#include "ravik/base/errors.h"
#include "ravik/base/failure_causes.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/text.h"
#include "ravik/commands/meaning_probe/meaning_probe.h"
#include "ravik/db/store_gateway.h"
#include "ravik/llm/chat_bridge.h"
#include "ravik/log.h"
#include "ravik/sample_forge/sample_forge.h"
#include "ravik/source_locator.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.meaning_probe");
constexpr const char* kSemanticsTask = "analyze_template_semantics";

std::string description_of(const Json& descriptor) {
  if (!descriptor.is_object()) return python_str(descriptor);
  return descriptor.contains("description") ? python_str(descriptor["description"]) : "No description";
}

// One line per parameter of every stored set, newest set first; a name that several sets hold
// is listed once per set, so the model sees how the parameter's description changed.
std::string existing_parameter_information(const Atom& atom) {
  std::vector<std::string> lines;
  for (const TemplateParameters& set : atom.template_params) {
    if (!set.parameters.is_object()) continue;
    for (const auto& entry : set.parameters.items()) {
      lines.push_back("  - " + entry.key() + ": " + description_of(entry.value()));
    }
  }
  if (lines.empty()) return "No existing parameter information available";
  return "Existing parameters:\n" + text::join(lines, "\n");
}

// The source file, or why it could not be read: the model can still work from the template.
std::string source_text_or_reason(const Atom& atom, const std::string& repo_path, const Json& atom_id) {
  try {
    std::string content = read_atom_file_content(atom, repo_path);
    LOGGER->debug("Successfully read file content for atom %s", atom_id);
    return content;
  } catch (const std::exception& error) {
    LOGGER->warning("Failed to read file content for atom %s: %s", atom_id, error);
    return std::string("File content could not be read: ") + error.what();
  }
}

// Made with room for every entry and filled in one by one, so the whole file is not copied again.
Json task_parameters(const Atom& atom, std::string file_content) {
  Json parameters = map_with_room(7);
  parameters["template"] = atom.template_->template_;
  parameters["file_content"] = std::move(file_content);
  parameters["file_path"] = atom.file_path;
  parameters["line_number"] = atom.line_number;
  parameters["provider"] = atom.provider;
  parameters["model"] = truthy(atom.model) ? atom.model : Json("unknown");
  parameters["parameters_info"] = existing_parameter_information(atom);
  return parameters;
}

// A list of the reply: an empty map or text stands for no entries, anything else that is not a
// list is refused.
Json reply_entries(const Json& parsed, const char* key) {
  const Json value = parsed.value(key, Json::array());
  if ((value.is_object() || value.is_string()) && !truthy(value)) return Json::array();
  if (!value.is_array()) throw WrongTypeError(std::string("'") + key + "' of the reply is not a list");
  return value;
}

// Entries are checked as they come, so the entries before a bad one are stored.
const Json& reply_entry(const Json& entry) {
  if (!entry.is_object()) throw WrongTypeError("an entry of the reply is not a map");
  return entry;
}

// The reply's template semantics, with no parameters or examples yet.
db::SemanticDescription template_description(const Json& semantics) {
  if (!semantics.is_object()) throw WrongTypeError("'template_semantics' of the reply is not a map");
  return {.template_purpose = semantics.value("template_purpose", Json("")),
          .domain_context = semantics.value("domain_context", Json("")),
          .output_structure = semantics.value("output_structure", Json(nullptr)),
          .output_description = semantics.value("output_description", Json(nullptr)),
          .complexity_level = semantics.value("complexity_level", Json(nullptr)),
          .language_style = semantics.value("language_style", Json(nullptr)),
          .parameters = {},
          .examples = {}};
}

bool save_template_semantics_of(const Json& atom_id, const db::SemanticDescription& described) {
  return db::save_template_semantics(atom_id, described.template_purpose, described.domain_context,
                                     described.output_structure, described.output_description,
                                     described.complexity_level, described.language_style);
}

// Hands `use` each named parameter entry of the reply, in order; an unnamed one is skipped with
// a warning. Entries are read one by one, so what `use` did before a bad entry stands.
template <class Use>
void for_each_parameter(const Json& atom_id, const Json& entries, const Use& use) {
  for (const Json& listed : entries) {
    const Json& entry = reply_entry(listed);
    const Json name = entry.value("parameter_name", Json(nullptr));
    if (!truthy(name)) {
      LOGGER->warning("Parameter missing name in analysis for atom %s", atom_id);
      continue;
    }
    const Json constraints = entry.value("constraints", Json::object());
    use(db::ParameterDescription{name, entry.value("semantic_type", Json("")),
                                 entry.value("semantic_description", Json("")),
                                 entry.value("value_domain", Json(nullptr)),
                                 entry.value("value_pattern", Json(nullptr)),
                                 entry.value("generation_strategy", Json(nullptr)),
                                 truthy(constraints) ? Json(dumps(constraints)) : Json()});
  }
}

// Hands `use` each example group of the reply that names a parameter and holds examples, in
// order; the others are skipped with a warning.
template <class Use>
void for_each_example_set(const Json& atom_id, const Json& groups, const Use& use) {
  for (const Json& listed : groups) {
    const Json& group = reply_entry(listed);
    const Json name = group.value("parameter_name", Json(nullptr));
    const Json examples = group.value("example_values", Json::array());
    if (!truthy(name) || !truthy(examples)) {
      LOGGER->warning("Invalid example group for atom %s", atom_id);
      continue;
    }
    use(db::ExampleSet{name, examples});
  }
}

// Number of parameter entries stored.
int save_parameter_semantics_of(const Json& atom_id, const Json& entries) {
  int saved = 0;
  for_each_parameter(atom_id, entries, [&](const db::ParameterDescription& parameter) {
    if (db::save_parameter_semantics(atom_id, parameter.parameter_name, parameter.semantic_type,
                                     parameter.semantic_description, parameter.value_domain,
                                     parameter.value_pattern, parameter.generation_strategy,
                                     parameter.constraints_json)) {
      ++saved;
    } else {
      LOGGER->warning("Failed to save semantics for parameter %s.%s", atom_id, parameter.parameter_name);
    }
  });
  return saved;
}

// Number of example groups stored.
int save_parameter_examples_of(const Json& atom_id, const Json& groups) {
  int saved = 0;
  for_each_example_set(atom_id, groups, [&](const db::ExampleSet& set) {
    if (db::save_parameter_examples(atom_id, set.parameter_name, set.examples)) {
      ++saved;
    } else {
      LOGGER->warning("Failed to save examples for parameter %s.%s", atom_id, set.parameter_name);
    }
  });
  return saved;
}

void log_saved(const Json& atom_id, std::size_t saved_parameters, std::size_t parameter_entries,
               std::size_t saved_groups, std::size_t example_groups) {
  LOGGER->info("Semantic analysis saved for atom %s: template=✅, parameters=%d/%d, examples=%d/%d", atom_id,
               saved_parameters, parameter_entries, saved_groups, example_groups);
}

// The semantics stored for the atom were made from another template: the new description
// replaces them whole, or, when it cannot be stored, they stay whole.
bool renew_description(const Json& atom_id, db::SemanticDescription described, const Json& parsed,
                       const Json& basis, const ItemCause& cause) {
  const Json parameter_entries = reply_entries(parsed, "parameters");
  for_each_parameter(atom_id, parameter_entries,
                     [&](db::ParameterDescription parameter) { described.parameters.push_back(std::move(parameter)); });
  const Json example_groups = reply_entries(parsed, "examples");
  for_each_example_set(atom_id, example_groups,
                       [&](db::ExampleSet set) { described.examples.push_back(std::move(set)); });
  if (!db::replace_semantic_description(atom_id, described, basis)) {
    LOGGER->error("Failed to save template semantics for atom %s", atom_id);
    cause.note("the template semantics could not be saved");
    return false;
  }
  log_saved(atom_id, described.parameters.size(), parameter_entries.size(), described.examples.size(),
            example_groups.size());
  return true;
}

// A reply that is the gateway's error text cannot be parsed; the gateway noted its cause.
bool analyze(const Json& atom_id, bool force, const ItemCause& cause) {
  const auto atom = db::get_atom(atom_id);
  if (!atom || !atom->template_) {
    LOGGER->error("Atom %s not found or has no template", atom_id);
    cause.note("the atom or its template is no longer stored");
    return false;
  }
  const Json basis = semantics_basis(*atom);
  const auto stored = force ? std::nullopt : db::get_template_semantics(atom_id);
  if (stored && stored->value("template_basis", Json()) == basis) {
    LOGGER->info("Semantics already exist for atom %s, skipping", atom_id);
    return true;
  }
  if (stored) LOGGER->info("Semantics of atom %s are not of its current template, analysing it again", atom_id);
  // Projects list their atoms by text id, so no other id can be found in one.
  const auto repo_path =
      atom_id.is_string() ? find_atom_project_repo_path(atom_id.get<std::string>()) : std::nullopt;
  if (!repo_path || repo_path->empty()) {
    LOGGER->error("Could not find project repository path for atom %s", atom_id);
    cause.note("the repository of the atom's project is not known");
    return false;
  }

  // A call that cannot be made fails before the whole file is copied into its parameters.
  if (llm::refusal(kSemanticsTask)) return false;
  const Json parameters = task_parameters(*atom, source_text_or_reason(*atom, *repo_path, atom_id));
  LOGGER->info("Calling LLM for semantic analysis of atom %s", atom_id);
  const std::string reply =
      llm::interact_with_llm({.task_name = kSemanticsTask, .parameters = parameters});
  LOGGER->info("Received semantic analysis response for atom %s", atom_id);

  Json parsed;
  try {
    parsed = parse_semantic_response(reply);
  } catch (const std::exception& error) {
    LOGGER->error("Failed to parse LLM response for atom %s: %s", atom_id, error);
    cause.note("the model's reply is not a readable analysis");
    return false;
  }
  LOGGER->info("Successfully parsed semantic analysis for atom %s", atom_id);

  const Json semantics = parsed.value("template_semantics", Json::object());
  if (!truthy(semantics)) {
    LOGGER->error("No template semantics found in response for atom %s", atom_id);
    cause.note("the model's reply holds no template semantics");
    return false;
  }
  db::SemanticDescription described = template_description(semantics);
  if (stored) return renew_description(atom_id, std::move(described), parsed, basis, cause);
  if (!save_template_semantics_of(atom_id, described)) {
    LOGGER->error("Failed to save template semantics for atom %s", atom_id);
    cause.note("the template semantics could not be saved");
    return false;
  }
  db::record_template_basis(atom_id, basis);
  // Each list is checked only when its turn comes: what was stored before a bad list stays.
  const Json parameter_entries = reply_entries(parsed, "parameters");
  const int saved_parameters = save_parameter_semantics_of(atom_id, parameter_entries);
  const Json example_groups = reply_entries(parsed, "examples");
  const int saved_groups = save_parameter_examples_of(atom_id, example_groups);
  log_saved(atom_id, saved_parameters, parameter_entries.size(), saved_groups, example_groups.size());
  return true;
}

}  // namespace

bool analyze_atom_semantics(const Json& atom_dict, bool force) {
  if (!atom_dict.is_object()) throw WrongTypeError("the atom must be given as a map");
  const Json atom_id = atom_dict.value("id", Json(nullptr));
  LOGGER->info("Analyzing semantics for atom %s", atom_id);
  const ItemCause cause;
  try {
    return analyze(atom_id, force, cause);
  } catch (const std::exception& error) {
    LOGGER->error("Error during semantic analysis for atom %s: %s", atom_id, error);
    cause.note(error.what());
    return false;
  }
}

std::string semantics_basis(const Atom& atom) {
  const Json newest = atom.template_params.empty() ? Json() : atom.template_params.front().parameters;
  return dumps(Json::array({atom.template_->template_, newest}));
}

std::vector<std::string> extract_parameters_from_template(const std::string& template_text) {
  return template_parameter_names(template_text);
}

}  // namespace ravik::commands
