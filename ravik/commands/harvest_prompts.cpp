/*
 * Takes a stored project's atoms through template harvesting and writes the outcome to the store
 * twice: in the project document, and as a template with parameters for each atom. The document is
 * saved first, with its atoms replaced by those the harvest returned, and the per-atom records
 * follow. Failures while storing a single atom are counted and do not stop the rest. Outside that
 * loop a DatabaseError reaches the caller, while other exceptions are reported on the terminal and
 * end there.
 */
#include "ravik/commands/harvest_prompts.h"

#include <exception>

#include "ravik/base/errors.h"
#include "ravik/base/text.h"
#include "ravik/commands/project_stage.h"
#include "ravik/console/console.h"
#include "ravik/db/store_gateway.h"
#include "ravik/log.h"
#include "ravik/prompt_harvester/prompt_harvester.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.harvest_prompts");

constexpr const char* kDescription =
    "Extract templates from LLM atoms in a project.\n"
    "\n"
    "Args:\n"
    "    project_id: ID of the project to extract templates for";

// Atoms without a template are in neither count, so the two may add up to less than the atoms
// given.
struct SaveCounts {
  std::size_t saved = 0;
  std::size_t failed = 0;
};

// Stores each harvested template and its parameter set. An atom counts as saved only when the
// store confirmed both; one whose store calls raise, or report failure by their result (the store
// has logged why), counts as failed, and the others go on.
SaveCounts save_templates(const Json& atoms_with_templates) {
  SaveCounts counts;
  for (const Json& atom : atoms_with_templates) {
    const Json atom_id = atom.value("id", Json());
    if (!truthy(atom.value("template", Json()))) continue;
    try {
      LOGGER->debug("Saving template for atom: %s", atom_id);
      // An atom that names no template version is stored as version 1.
      if (!db::save_atom_template(atom_id, atom.at("template"), atom.value("template_version", Json(1)))) {
        // Thrown to reach the handler below, which counts the atom as failed; its parameters are
        // then not attempted.
        throw DatabaseError("the store did not save the template");
      }
      if (truthy(atom.value("template_params", Json()))) {
        LOGGER->debug("Saving template parameters for atom: %s", atom_id);
        const std::int64_t set_id =
            db::save_template_params(atom_id, atom.at("template_params"), atom.value("template_metadata", Json()));
        // A negative id is how the store reports failure here. The atom then counts as failed
        // although its template was confirmed just before.
        if (set_id < 0) throw DatabaseError("the store did not save the template parameters");
      }
      // Stands after both saves, so an atom without parameters is counted on its template alone.
      ++counts.saved;
      LOGGER->debug("Successfully saved template for atom: %s", atom_id);
    } catch (const std::exception& error) {
      // Catches store errors too, so one atom's DatabaseError does not reach the handler in
      // harvest_prompts that ends the command.
      ++counts.failed;
      LOGGER->error("Failed to save template for atom %s: %s", atom_id, error);
    }
  }
  return counts;
}

void harvest_project(std::int64_t project_id, HarvestSources& sources) {
  std::optional<StageProject> project = load_stage_project(project_id, *LOGGER);
  // Without a project to work on, nothing is harvested or written.
  if (!project) return;
  // A reference to a member apart from project->document, so replacing the document's atoms
  // further down does not change this list.
  const Json& atoms = project->atoms;
  const std::string& repo_path = project->repo_path;

  console::echo("🔧 Extracting templates for project " + std::to_string(project_id), {console::Colour::Blue});
  console::echo("📁 Repository: " + console::printable(repo_path));
  console::echo("🔍 Processing " + std::to_string(atoms.size()) + " atoms");
  LOGGER->info("Repository path: %s", repo_path);
  LOGGER->info("Total atoms to process: %d", atoms.size());
  std::size_t position = 0;
  for (const Json& atom : atoms) {
    // Yields null for an atom that is not an object, where asking it for a member would throw and
    // end the harvest over a log line.
    const auto field = [&](const char* key) { return atom.is_object() ? atom.value(key, Json()) : Json(); };
    LOGGER->debug("Processing atom %d/%d: %s at %s:%d", ++position, atoms.size(), field("id"), field("file_path"),
                  field("line_number"));
  }

  const std::size_t original_atom_count = atoms.size();
  LOGGER->info("Starting template extraction for %d atoms", original_atom_count);
  Json atoms_with_templates = process_atoms_templates(atoms, repo_path, sources);
  const std::size_t filtered_atom_count = atoms_with_templates.size();
  LOGGER->info("Template extraction completed: %d/%d atoms have templates", filtered_atom_count, original_atom_count);

  // Atoms that the harvest did not return leave the document here.
  project->document["atoms"] = atoms_with_templates;
  // Saved before the templates: if this throws, save_templates is not reached and no template is
  // written.
  db::save_project(project->document);
  LOGGER->info("Updated project with %d atoms containing templates", filtered_atom_count);

  const SaveCounts counts = save_templates(atoms_with_templates);
  LOGGER->info("Template saving results: %d successful, %d failed", counts.saved, counts.failed);

  // The subtraction is unsigned, so it relies on the harvest returning no more atoms than it was
  // given. With 10 atoms in and 7 returned, 3 are reported as ignored.
  const std::size_t ignored_count = original_atom_count - filtered_atom_count;
  if (ignored_count > 0) {
    LOGGER->info("Ignored %d atoms without templates (non-LLM calls)", ignored_count);
    console::echo("⚠️  Ignored " + std::to_string(ignored_count) + " atoms without templates (non-LLM calls)",
              {console::Colour::Yellow});
    console::echo("✅ Kept " + std::to_string(filtered_atom_count) + " atoms with extracted templates",
              {console::Colour::Green});
  } else {
    LOGGER->info("All %d atoms have templates", filtered_atom_count);
    console::echo("✅ All " + std::to_string(filtered_atom_count) + " atoms have templates", {console::Colour::Green});
  }
  // Counts confirmed saves, not kept atoms: of 7 kept atoms with one failed save, this line says 6
  // and the next one 1.
  console::echo("💾 Saved " + std::to_string(counts.saved) + " templates to database", {console::Colour::Green});
  if (counts.failed > 0) {
    console::echo("⚠️  Failed to save " + std::to_string(counts.failed) + " templates", {console::Colour::Yellow});
  }
  LOGGER->info("Template extraction complete for project %d - Success: %d, Failed: %d", project_id, counts.saved,
               counts.failed);
}

}  // namespace

void harvest_prompts(std::int64_t project_id) {
  // These sources last for this call only; a caller that wants to share parses between stages
  // passes its own to the other overload.
  HarvestSources sources;
  harvest_prompts(project_id, sources);
}

void harvest_prompts(std::int64_t project_id, HarvestSources& sources) {
  LOGGER->info("🔧 Starting template extraction for project %d", project_id);
  try {
    harvest_project(project_id, sources);
  } catch (const DatabaseError& error) {
    // A store that cannot be read or written ends the command as a failure: the message names
    // the database file and the cause.
    LOGGER->error("Error extracting templates for project %d: %s", project_id, error);
    throw;
  } catch (const std::exception& error) {
    // Not rethrown, so the command returns normally after the red line. The DatabaseError handler
    // has to stay above this one, or store failures would end here too.
    LOGGER->error("Error extracting templates for project %d: %s", project_id, error);
    console::echo("❌ Error: " + console::printable(error.what()), {console::Colour::Red});
  }
}

CommandDefinition harvest_prompts_command() { return project_command("harvest-prompts", kDescription, harvest_prompts); }

}  // namespace ravik::commands
