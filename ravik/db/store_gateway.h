#pragma once
// The store's reading and writing functions: projects with their JSON documents, atoms and the
// rows stored under them, and the semantic descriptions of templates and parameters. (The init
// command also writes templates and metadata directly, through its own savers.)
//
// Every function opens a connection of its own and closes it before returning; a writing call
// is one transaction. Readers log a database error and raise it again; writers log it, roll
// back and return false (or -1 for a new row id), except save_project, which raises it again.
// Other errors (a missing key, a value that cannot be written as JSON, NaN or an infinity)
// pass to the caller without a log line, and nothing of the call is stored.
//
// Keys and values are ravik::Json, as the atom model holds them: an atom id or a text column
// takes a text (null for "no value"), and every value is stored in the kind it is given. An
// optional map given as null counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ravik/atom.h"
#include "ravik/base/json_text.h"
#include "ravik/db/schema.h"
#include "ravik/db/sqlite.h"

namespace ravik::db {

// ---- Projects ----

// Writes the whole document (projects row found by "repo_path", its workflows, atoms, task
// metadata and workflow links) in one transaction; returns the project id.
std::int64_t save_project(const Json& project_data);
// The stored document with "db_id" and "atoms" (rebuilt from the atom tables) set. An atom whose
// stored JSON does not decode is left out of "atoms" with a warning naming it; a document that
// does not decode raises DecodeError naming the project.
std::optional<Json> get_project(std::int64_t project_id);
// The project stored for the folder at `repo_path` (see find_project_path).
std::optional<Json> get_project_by_path(const Json& repo_path);
// The path under which the project of the folder at `path` is stored: `path` itself, else the
// folder's real path (links resolved), else the oldest stored path that leads to the same
// folder, since earlier runs stored paths as they were typed; nullopt when none is stored.
std::optional<Json> find_project_path(const Json& path);
// Every project's document, newest "timestamp" first; a project whose document does not decode
// is left out with a warning naming it.
std::vector<Json> get_all_projects();
// The repository path of the project whose atoms include `atom_id`, in one query; nullopt when
// no project holds it.
std::optional<Json> get_atom_project_path(const Json& atom_id);
// Removes the project with its workflows, atoms and everything stored under its atoms.
bool delete_project(std::int64_t project_id);

// ---- Atoms ----

// A stored JSON text of the atom that does not decode raises DecodeError naming the atom.
std::optional<Atom> get_atom(const Json& atom_id);
// Loaders run by get_atom on its own cursor, in this order; they change `atom` in place.
void load_atom_metadata(Cursor& cursor, Atom& atom);
void load_atom_template(Cursor& cursor, Atom& atom);
void load_template_params(Cursor& cursor, Atom& atom);
void load_atom_data(Cursor& cursor, Atom& atom);

// Writes the atom's row, then its task metadata and template when it has them; true only when
// every part was stored.
bool save_atom(const Atom& atom);
// Removes the atom with every row stored under it, its semantic descriptions included.
bool delete_atom(const Json& atom_id);

// ---- Task metadata ----

bool upsert_atom_metadata(const Json& atom_id, const Json& task_type = nullptr,
                          const Json& input_format = nullptr, const Json& output_format = nullptr,
                          const Json& domain = nullptr, const Json& style = nullptr,
                          const Json& target_samples = 100);
// Deprecated forms of upsert_atom_metadata: they warn, then upsert.
bool save_atom_metadata(const Json& atom_id, const Json& task_type = nullptr,
                        const Json& input_format = nullptr, const Json& output_format = nullptr,
                        const Json& domain = nullptr, const Json& style = nullptr,
                        const Json& target_samples = 100);
bool update_atom_metadata(const Json& atom_id, const Json& task_type = nullptr,
                          const Json& input_format = nullptr, const Json& output_format = nullptr,
                          const Json& domain = nullptr, const Json& style = nullptr,
                          const Json& target_samples = 100);
std::optional<AtomMetadata> get_atom_metadata(const Json& atom_id);
bool delete_atom_metadata(const Json& atom_id);

// ---- Templates ----

bool save_atom_template(const Json& atom_id, const Json& template_text, const Json& version = 1);
std::optional<AtomTemplate> get_atom_template(const Json& atom_id);
bool update_atom_template(const Json& atom_id, const Json& template_text, const Json& version = 1);
bool delete_atom_template(const Json& atom_id);

// ---- Template parameter sets (a history per atom, newest first) ----

// The new row id, or -1. A set equal to the atom's newest one (parameters and metadata) is not
// stored again: its id is returned.
std::int64_t save_template_params(const Json& atom_id, const Json& parameters,
                                  const Json& metadata = nullptr);
std::vector<TemplateParameters> get_template_params(
    const Json& atom_id, std::optional<std::int64_t> limit = std::nullopt);
bool update_template_params(std::int64_t params_id, const Json& parameters,
                            const Json& metadata = nullptr);
bool delete_template_params(std::int64_t params_id);

// ---- Data examples (a history per atom, newest first) ----

// The new row id, or -1.
std::int64_t save_atom_data(const Json& atom_id, const Json& input_data, const Json& output_data,
                            const Json& metadata = nullptr);
std::vector<AtomData> get_atom_data(const Json& atom_id,
                                    std::optional<std::int64_t> limit = std::nullopt);
// A part left out keeps its stored value.
bool update_atom_data(std::int64_t data_id, const Json& input_data = nullptr,
                      const Json& output_data = nullptr, const Json& metadata = nullptr);
bool delete_atom_data(std::int64_t data_id);

// ---- Template semantics (one row map per atom) ----

bool save_template_semantics(const Json& atom_id, const Json& template_purpose,
                             const Json& domain_context, const Json& output_structure = nullptr,
                             const Json& output_description = nullptr,
                             const Json& complexity_level = nullptr,
                             const Json& language_style = nullptr, const Json& version = 1);
std::optional<Json> get_template_semantics(const Json& atom_id);
bool update_template_semantics(const Json& atom_id, const Json& template_purpose,
                               const Json& domain_context, const Json& output_structure = nullptr,
                               const Json& output_description = nullptr,
                               const Json& complexity_level = nullptr,
                               const Json& language_style = nullptr, const Json& version = 1);
bool delete_template_semantics(const Json& atom_id);

// Records the template (a text the caller makes of it) that the atom's template semantics were
// made from. False when the atom has no template semantics, or after a database error.
bool record_template_basis(const Json& atom_id, const Json& template_basis);

// One analysis of an atom's template, as the three semantic tables hold it.
struct ParameterDescription {
  Json parameter_name;
  Json semantic_type;
  Json semantic_description;
  Json value_domain;
  Json value_pattern;
  Json generation_strategy;
  Json constraints_json;
};
struct ExampleSet {
  Json parameter_name;
  Json examples;  // as for save_parameter_examples
};
struct SemanticDescription {
  Json template_purpose;
  Json domain_context;
  Json output_structure;
  Json output_description;
  Json complexity_level;
  Json language_style;
  std::vector<ParameterDescription> parameters;
  std::vector<ExampleSet> examples;
};

// Replaces the atom's template semantics (version 1, with `template_basis` recorded), every
// parameter semantics row and every example set it has with `description`, in one transaction:
// rows of parameters the description does not name go. Every value is checked before anything
// is written (the errors of the single saves are raised); false when the atom has no row, or
// after a database error. Whenever it does not return true, the old description stays whole.
bool replace_semantic_description(const Json& atom_id, const SemanticDescription& description,
                                  const Json& template_basis);

// ---- Parameter semantics (one row map per atom and parameter) ----

bool save_parameter_semantics(const Json& atom_id, const Json& parameter_name,
                              const Json& semantic_type, const Json& semantic_description,
                              const Json& value_domain = nullptr,
                              const Json& value_pattern = nullptr,
                              const Json& generation_strategy = nullptr,
                              const Json& constraints_json = nullptr);
// The atom's row maps ordered by parameter name.
std::vector<Json> get_parameter_semantics(const Json& atom_id);
bool update_parameter_semantics(const Json& atom_id, const Json& parameter_name,
                                const Json& semantic_type, const Json& semantic_description,
                                const Json& value_domain = nullptr,
                                const Json& value_pattern = nullptr,
                                const Json& generation_strategy = nullptr,
                                const Json& constraints_json = nullptr);
bool delete_parameter_semantics(const Json& atom_id, const Json& parameter_name);

// ---- Parameter examples (a replace-all set per atom and parameter) ----

// `examples` is a list of maps with "value" (required), "type" and "confidence". The old set is
// replaced whole, or kept whole when the call fails.
bool save_parameter_examples(const Json& atom_id, const Json& parameter_name, const Json& examples);
bool update_parameter_examples(const Json& atom_id, const Json& parameter_name,
                               const Json& examples);
// Row maps ordered by confidence_score, then newest first.
std::vector<Json> get_parameter_examples(const Json& atom_id, const Json& parameter_name);
bool delete_parameter_examples(const Json& atom_id, const Json& parameter_name);

}  // namespace ravik::db
