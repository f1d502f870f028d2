#pragma once
// Semantic analysis of prompt templates: what each atom's template is for and what values its
// parameters take, asked of a language model and kept in the semantic analysis store; and the
// command that runs it over a stored project.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ravik/atom.h"
#include "ravik/base/json_text.h"
#include "ravik/commands/command_definition.h"

namespace ravik::commands {

// Describes the template of the atom whose map (as a project document holds it) is given, and
// stores the description. True when the template semantics were stored now, or were stored
// before and `force` is false; false on any failure, which is only logged. Raises
// WrongTypeError only when `atom_dict` is not a map.
bool analyze_atom_semantics(const Json& atom_dict, bool force = false);

// What an atom's template semantics are made from, as recorded with them: its template text and
// its newest parameter set. Semantics recorded with another (or none, as stored before this was
// recorded) describe a template the atom may no longer have, and are analysed again.
// REQUIRES: `atom` has a template.
std::string semantics_basis(const Atom& atom);

// The distinct placeholder names of a template ("{...}" fields and "%(name)s"/"%(name)d").
std::vector<std::string> extract_parameters_from_template(const std::string& template_text);

// Analyses every atom of the project that has a template, or only the atom named, with a
// progress bar and a summary. Raises CommandError when the project, or the atom named, is not
// found; every other outcome returns normally.
void meaning_probe(std::int64_t project_id, const std::optional<std::string>& atom_id = std::nullopt,
                   bool force = false);

CommandDefinition meaning_probe_command();

}  // namespace ravik::commands
