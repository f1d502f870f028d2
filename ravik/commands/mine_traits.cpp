/*
 * Runs the metadata stage for one project: load_stage_project supplies the live atoms, the store
 * is asked again for each of them, and those with a template go to mine_traits_for_atoms in one
 * batch. The flags that come back are counted, and whatever is missing from the full count is
 * reported as failed together with its causes. mine_traits wraps this run: a database error is
 * logged and thrown on, while other standard exceptions are logged, printed and swallowed so that
 * a caller can continue.
 */
#include "ravik/commands/mine_traits.h"

#include <exception>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/commands/failure_report.h"
#include "ravik/commands/project_stage.h"
#include "ravik/console/console.h"
#include "ravik/db/store_gateway.h"
#include "ravik/log.h"
#include "ravik/source_locator.h"
#include "ravik/trait_miner.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.mine_traits");

constexpr const char* kDescription =
    "Extract metadata for atoms with templates in a project.\n"
    "\n"
    "Args:\n"
    "    project_id: ID of the project to extract metadata for";

// Result of the store lookup. The two parts need not add up to the number of atoms given: of 10
// atoms, 6 with a template, 3 without and 1 that failed to load give 6 objects and a count of 3.
struct Selection {
  std::vector<Atom> atom_objects;  // rebuilt from the store, each with a template
  std::size_t atoms_without_templates = 0;
};

// The document's atoms that the store holds with a template. An atom that cannot be loaded is
// reported and left out of both counts.
Selection select_atoms_with_templates(const Json& atoms) {
  Selection selection;
  std::size_t position = 0;
  for (const Json& atom_map : atoms) {
    // These two checks stand outside the try on purpose of scope: a malformed atom ends the whole
    // stage, whereas a failed load below costs one atom.
    if (!atom_map.is_object()) throw WrongTypeError("atom must be a map, not " + python_repr(atom_map));
    if (!atom_map.contains("id")) throw MissingKeyError("id");
    const Json& atom_id = atom_map.at("id");
    // The position is raised before it is logged, so the first atom shows as 1.
    LOGGER->debug("Processing atom %d/%d: %s", ++position, atoms.size(), atom_id);
    // Whatever standard exception the lookup throws is caught per atom, so it does not reach the
    // handlers in mine_traits.
    try {
      std::optional<Atom> atom = db::get_atom(atom_id);
      // An atom the store does not hold gives nullopt and is counted together with those that have
      // no template.
      if (atom && atom->template_) {
        selection.atom_objects.push_back(std::move(*atom));
        LOGGER->debug("Atom %s has template, added for metadata extraction", atom_id);
      } else {
        ++selection.atoms_without_templates;
        LOGGER->debug("Atom %s has no template, skipping metadata extraction", atom_id);
      }
    } catch (const std::exception& error) {
      LOGGER->warning("Failed to load atom %s for metadata extraction: %s", atom_id, error);
    }
  }
  return selection;
}

void mine_project(std::int64_t project_id) {
  const std::optional<StageProject> project = load_stage_project(project_id, *LOGGER);
  // load_stage_project has already logged and printed the reason, so nothing is added here.
  if (!project) return;
  const std::string id = std::to_string(project_id);
  console::echo("🧠 Extracting metadata for project " + id, {console::Colour::Blue});
  console::echo("📁 Repository: " + console::printable(project->repo_path));
  console::echo("🔍 Processing " + std::to_string(project->atoms.size()) + " atoms");
  LOGGER->info("Repository path: %s", project->repo_path);
  LOGGER->info("Total atoms to process: %d", project->atoms.size());

  // The stored atoms are used from here on, not the maps of the project document.
  Selection selection = select_atoms_with_templates(project->atoms);
  if (selection.atoms_without_templates > 0) {
    const std::string skipped = std::to_string(selection.atoms_without_templates);
    LOGGER->info("Skipped %d atoms without templates", selection.atoms_without_templates);
    console::echo("⚠️  Skipped " + skipped + " atoms without templates", {console::Colour::Yellow});
  }
  std::vector<Atom>& atom_objects = selection.atom_objects;
  if (atom_objects.empty()) {
    LOGGER->warning("No atoms with templates found for metadata extraction");
    console::echo("⚠️  No atoms with templates found for metadata extraction", {console::Colour::Yellow});
  } else {
    LOGGER->info("Extracting metadata for %d atoms with templates", atom_objects.size());
    for (const Atom& atom : atom_objects) {
      LOGGER->debug("Extracting metadata for atom: %s at %s:%d", atom.id, atom.file_path, atom.line_number);
    }
    // Opened before the model calls and outside the inner block, because the report reads it after
    // that block has closed. The block ends the wait status first, so the result lines are printed
    // once it is gone.
    const FailureCauses failures;
    Json results;
    {
      // One model call per atom; each carries its whole file, read once for all its atoms.
      const console::WaitStatus waiting("Extracting metadata", atom_objects.size());
      const SourceTextCache sources;
      results = mine_traits_for_atoms(atom_objects, project->repo_path);
    }
    // One boolean is expected per atom. With 5 atoms and the flags true, false, true, true, false
    // the count is 3, shown as 3/5, and 2 are reported as failed. A list shorter than the atoms
    // leaves the rest counted as failed too.
    std::size_t successful_count = 0;
    for (const Json& flag : results) successful_count += flag.get<bool>() ? 1 : 0;
    const std::size_t kept = atom_objects.size();
    LOGGER->info("Metadata extraction results: %d/%d successful", successful_count, kept);
    console::echo("✅ Successfully extracted metadata for " + std::to_string(successful_count) + "/" +
                  std::to_string(kept) + " atoms",
              {console::Colour::Green});
    // This test also guards the unsigned subtraction below, which would wrap round if the count
    // were larger than `kept`.
    if (successful_count < kept) {
      const std::size_t failed_count = kept - successful_count;
      LOGGER->warning("Failed to extract metadata for %d atoms", failed_count);
      console::echo("⚠️  Failed to extract metadata for " + std::to_string(failed_count) + " atoms",
                {console::Colour::Yellow});
      report_failure_causes(failures, failed_count, {"atom", "atoms"});
    }
  }
  LOGGER->info("Metadata extraction complete for project %d", project_id);
}

}  // namespace

void mine_traits(std::int64_t project_id) {
  LOGGER->info("🧠 Starting metadata extraction for project %d", project_id);
  try {
    // The handler for DatabaseError has to stay ahead of the general one, which would otherwise
    // swallow it and let the command end normally.
    mine_project(project_id);
  } catch (const DatabaseError& error) {
    // A store that cannot be read or written ends the command as a failure: the message names
    // the database file and the cause.
    LOGGER->error("Error extracting metadata for project %d: %s", project_id, error);
    throw;
  } catch (const std::exception& error) {
    LOGGER->error("Error extracting metadata for project %d: %s", project_id, error);
    console::echo("❌ Error: " + console::printable(error.what()), {console::Colour::Red});
  }
}

CommandDefinition mine_traits_command() { return project_command("mine-traits", kDescription, mine_traits); }

}  // namespace ravik::commands
