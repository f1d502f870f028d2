/*
 * Assembles the JSON documents that describe a project and its graph, next to several steps that
 * only log and print. The project builder gathers the distinct models from the atoms and stores
 * them beside the workflows and atoms it was given. The graph builder reads those same three keys
 * back, copies them in as nodes and derives the edges from the workflows and atoms alone, so a
 * project document can be passed to it directly.
 */
#include "ravik/commands/init/workflows.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "ravik/base/errors.h"
#include "ravik/base/json_members.h"
#include "ravik/base/os_error.h"
#include "ravik/base/text.h"
#include "ravik/console/console.h"
#include "ravik/log.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.init");

// An absent key counts as an empty list while a value of another kind raises, so callers can loop
// over the result without checking it.
Json list_member(const Json& document, const char* key) {
  Json list = member_or(document, key, Json::array());
  if (!list.is_array()) throw WrongTypeError(std::string("'") + key + "' must be a list, got " + list.type_name());
  return list;
}

// Seconds since the epoch with the nanoseconds as a fraction: 5 s and 250000000 ns give 5.25. The
// error number is read straight after the failed call, before anything else can overwrite it.
double modification_time(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) raise_os_error(errno, path);
  return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

Json detect_usage_workflows(const std::string& repo_path) {
  LOGGER->info("Detecting usage workflows in %s", repo_path);
  Json workflows = Json::array();
  // Both calls serve for their log and console lines; the record below does not depend on what
  // they return.
  perform_static_analysis(repo_path);
  detect_entry_points(repo_path);
  workflows.push_back({{"name", "Placeholder Workflow 1"},
                       {"type", "cli"},
                       {"entry_points", Json::array({"placeholder.py"})},
                       {"description", "Placeholder for a detected workflow"}});
  LOGGER->info("Detected %s workflows (placeholders)", workflows.size());
  return workflows;
}

Json perform_static_analysis(const std::string& /*repo_path*/) {
  LOGGER->info("Performing static analysis for workflows");
  console::echo("  Analyzing code structure to identify usage patterns");
  return Json::object();
}

Json detect_entry_points(const std::string& /*repo_path*/) {
  LOGGER->info("Detecting entry points");
  console::echo("  Identifying CLI commands, API endpoints, and main execution paths");
  return Json::array();
}

// The console line comes from analyze_code_paths, so running both functions prints it twice.
void associate_atoms_with_workflows() {
  LOGGER->info("Associating atoms with workflows");
  analyze_code_paths();
}

Json analyze_code_paths() {
  LOGGER->info("Analyzing code paths between atoms and workflows");
  console::echo("  Mapping relationships between LLM calls and their containing workflows");
  return Json::object();
}

void create_graph_relationships() {
  LOGGER->info("Creating graph relationships");
  console::echo("  Building relationship graph between workflows, LLM atoms, and models");
}

Json build_internal_db(const std::string& repo_path, const Json& semantic_metadata, const Json& technical_metadata,
                       const Json& workflows, const Json& atoms) {
  LOGGER->info("Building internal database");
  Json models = Json::array();
  for (const Json& atom : atoms) {
    if (!atom.is_object() || !atom.contains("model")) continue;
    const Json& model = atom["model"];
    if (model == "unknown" || model == "") continue;
    // The linear search keeps the order of first appearance: "b", "a", "b" becomes "b", "a".
    if (std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
  }
  // Tested after the filtering, so atoms that all have the model "unknown" or an empty one also
  // lead to the placeholder.
  if (models.empty()) models.push_back("placeholder-model");
  LOGGER->info("Extracted %s unique model references from atoms", models.size());

  Json project = {{"repo_path", repo_path},
                  {"semantic_metadata", semantic_metadata},
                  {"technical_metadata", technical_metadata},
                  {"workflows", workflows},
                  {"atoms", atoms},
                  {"models", models},
                  {"timestamp", modification_time(repo_path)}};
  LOGGER->info("Internal database built successfully");
  return project;
}

Json build_workflow_atom_graph(const Json& project_db) {
  LOGGER->info("Building workflow-atom-model graph");
  const Json workflows = list_member(project_db, "workflows");
  const Json atoms = list_member(project_db, "atoms");
  Json graph = {
      {"nodes", {{"workflows", workflows}, {"atoms", atoms}, {"models", member_or(project_db, "models", Json::array())}}},
      {"edges", {{"workflow_to_atom", Json::array()}, {"atom_to_model", Json::array()}}}};

  // A reference into the graph, so the pairs land in the document itself; it stays valid because
  // the loop only appends to this inner list and adds no keys around it.
  Json& workflow_to_atom = graph["edges"]["workflow_to_atom"];
  // Pairs are grouped by workflow: 2 workflows and 3 atoms give 6 edges, the first 3 of them for
  // the first workflow. A missing name or id becomes null in its pair.
  for (const Json& workflow : workflows) {
    const Json workflow_name = member_or(workflow, "name", nullptr);
    for (const Json& atom : atoms) {
      workflow_to_atom.push_back(Json::array({workflow_name, member_or(atom, "id", nullptr)}));
    }
  }
  Json& atom_to_model = graph["edges"]["atom_to_model"];
  for (const Json& atom : atoms) {
    const Json model = member_or(atom, "model", nullptr);
    // Null and empty models get no edge, but "unknown" does, although build_internal_db leaves it
    // out of its model list.
    if (truthy(model))
      atom_to_model.push_back(Json::array({member_or(atom, "id", nullptr), model}));
  }
  LOGGER->info("Graph built successfully");
  return graph;
}

}  // namespace ravik::commands
