/*
 * Applies stored change recommendations to the atoms of one project. transform takes the project
 * lock, loads the project document, collects the atom ids its change records name, drops those
 * that the model stages withhold, and hands the rest one by one to the ChangeApplier. The lock is
 * taken before the document is read and held until the function returns, so the selection and the
 * saves fall under the same hold.
 */
#include "ravik/commands/transform.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/commands/project_lock_wait.h"
#include "ravik/commands/project_stage.h"
#include "ravik/console/console.h"
#include "ravik/db/store_gateway.h"
#include "ravik/log.h"
#include "ravik/rewire/change_applier.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.transform");

// Shared by two exits: a project without execution records, and one whose records hold no diffs.
const char* const NOTHING_TO_APPLY = "No change recommendations found. Run 'ravik criticize' first.";

// The distinct atom ids named by the change records of all execution records, each once, in
// order of first mention.
std::vector<Json> atoms_with_diffs(const Json& rewire_executions) {
  std::vector<Json> atom_ids;
  std::unordered_set<std::string> seen;
  for (const Json& execution : rewire_executions) {
    for (const Json& diff : execution.value("diffs", Json::array())) {
      const auto found = diff.find("atom_id");
      // Raised while the ids are still being collected, so a malformed record ends the run before
      // any atom is changed.
      if (found == diff.end()) throw MissingKeyError("atom_id");
      // The JSON text of the id serves as the set key, and insert reports true only for a new one:
      // ids A, B, A give A, B.
      if (seen.insert(dumps(*found)).second) atom_ids.push_back(*found);
    }
  }
  return atom_ids;
}

}  // namespace

void transform(std::int64_t project_id) {
  const db::ProjectLock lock = hold_project(project_id);
  LOGGER->info("Starting transform operation for project %d", project_id);
  const std::optional<Json> project = db::get_project(project_id);
  // An empty document is treated like a missing project.
  if (!project || project->empty()) {
    LOGGER->error("Project %d not found", project_id);
    throw CommandError("Project " + std::to_string(project_id) + " not found");
  }
  LOGGER->info("Loaded project: %s", project->value("name", Json("Unknown")));

  const Json rewire_executions = project->value("rewire_executions", Json::array());
  if (rewire_executions.empty()) {
    LOGGER->warning("No rewire executions found in project %d", project_id);
    console::echo(NOTHING_TO_APPLY);
    return;
  }
  const std::vector<Json> recommended = atoms_with_diffs(rewire_executions);
  if (recommended.empty()) {
    LOGGER->warning("No atoms with diffs found in project %d", project_id);
    console::echo(NOTHING_TO_APPLY);
    return;
  }
  // A version of a call that is gone, or may be, would only copy old work onto it.
  const auto withheld = withheld_atoms(project->value("atoms", Json::array()));
  std::vector<Json> atom_ids;
  for (const Json& atom_id : recommended) {
    if (withheld.count(atom_id) == 0) atom_ids.push_back(atom_id);
  }
  if (const std::size_t skipped = recommended.size() - atom_ids.size(); skipped > 0) {
    LOGGER->info("Skipped the change records of %d stale or unexamined atoms", skipped);
    console::echo("Skipped the recommendations of " + std::to_string(skipped) +
                  " atoms whose call is gone or was not re-examined");
  }
  // The line about skipped atoms has already told the user why nothing follows.
  if (atom_ids.empty()) return;
  console::echo("Applying transformations to " + std::to_string(atom_ids.size()) + " atoms...");

  const rewire::ChangeApplier transformer;
  std::size_t transformed_atoms = 0;
  std::size_t failed_atoms = 0;
  {
    // The inner block ends the progress bar's life before the result line is printed.
    console::ProgressBar progress({.label = "Applying transformations",
                               .length = atom_ids.size(),
                               .show_eta = true,
                               .fill_style = {console::Colour::Green}});
    for (const Json& atom_id : atom_ids) {
      // A false result is only counted and the loop goes on, so one failed atom does not hold back
      // the others. The bar advances in both cases.
      if (transformer.apply_and_save(project_id, atom_id)) {
        ++transformed_atoms;
      } else {
        ++failed_atoms;
      }
      progress.update();
    }
  }
  // Failures are reported in this line only; the command returns normally even when every atom
  // failed.
  console::echo("Applied transformations: " + std::to_string(transformed_atoms) + " successful, " +
            std::to_string(failed_atoms) + " failed");
  LOGGER->info("Transform operation complete");
}

CommandDefinition transform_command() {
  return {"transform",
          "Apply previously generated changes to atoms in a project.\n\n"
          "PROJECT_ID is the ID of the project to transform.",
          [](CLI::App& command) {
            // Shared with the callback, because parsing fills it after this function has returned.
            auto project_id = std::make_shared<std::int64_t>(0);
            command.add_option("PROJECT_ID", *project_id)->required();
            command.callback([project_id] { transform(*project_id); });
          }};
}

}  // namespace ravik::commands
