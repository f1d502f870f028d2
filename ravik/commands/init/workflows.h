#pragma once
// The usage workflows of an analysed repository and the graph that ties workflows, atoms and
// models of a project document together. Workflow detection is still a stand-in that reports
// itself and yields one placeholder workflow.

#include <string>

#include "ravik/base/json_text.h"

namespace ravik::commands {

// Always one workflow record {"name", "type", "entry_points", "description"}.
Json detect_usage_workflows(const std::string& repo_path);

// {"nodes": {"workflows", "atoms", "models"}, "edges": {"workflow_to_atom", "atom_to_model"}}:
// the nodes are the document's own lists (empty when absent); every workflow is paired with
// every atom, and every atom with a non-empty model with that model. Raises WrongTypeError for a
// document whose lists or their members have the wrong kind.
Json build_workflow_atom_graph(const Json& project_db);

// A project map with the distinct models of the atoms ("placeholder-model" when none) and the
// repository folder's modification time as "timestamp". Raises an OS error when the folder
// cannot be examined.
Json build_internal_db(const std::string& repo_path, const Json& semantic_metadata, const Json& technical_metadata,
                       const Json& workflows, const Json& atoms);

// Stand-ins for analyses not made yet: each logs, prints one line and returns an empty result.
Json perform_static_analysis(const std::string& repo_path);
Json detect_entry_points(const std::string& repo_path);
void associate_atoms_with_workflows();
Json analyze_code_paths();
void create_graph_relationships();

}  // namespace ravik::commands
