#pragma once
// Pieces of a project written straight into the store, without the whole-document save:
// templates with their parameter sets, workflow rows and atom rows.

#include <cstdint>

#include "ravik/base/json_text.h"

namespace ravik::commands {

// For each harvested atom map with a template: its template ("template", "template_version",
// default 1), then, when it has parameters, a new parameter set ("template_params",
// "template_metadata"). A store call that fails is logged and the next atom follows; an error
// raised on the way ends the call, keeping what was stored before it.
void save_templates_and_params(const Json& atoms);

// Inserts one workflows row per record ("name", "type" required; "description" default ""),
// in one transaction. A database error is logged, rolled back and raised again; a missing key
// raises MissingKeyError, and in both cases nothing is stored.
void save_workflows(const Json& workflows, std::int64_t project_id);

// Inserts or updates one atoms row per atom map ("id", "provider", "file_path" required;
// "line_number" default 0, "model" and "detector" default "unknown"), moving it to the project,
// in one transaction; failures as for save_workflows.
void save_atoms(const Json& atoms, std::int64_t project_id);

}  // namespace ravik::commands
