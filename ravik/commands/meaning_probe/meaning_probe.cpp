// The meaning-probe command: the semantic analysis over the atoms of one stored project.

#include "ravik/commands/meaning_probe/meaning_probe.h"

#include <CLI/CLI.hpp>

#include <memory>

#include "ravik/base/errors.h"
#include "ravik/base/text.h"
#include "ravik/commands/failure_report.h"
#include "ravik/commands/project_stage.h"
#include "ravik/console/console.h"
#include "ravik/db/store_gateway.h"
#include "ravik/log.h"
#include "ravik/source_locator.h"

namespace ravik::commands {
namespace {

// The log name carries the command, so lines of this command can be told from those of the other
// stages.
const auto LOGGER = log::getLogger("ravik.commands.meaning_probe");

constexpr const char* kDescription =
    "Analyze template semantics for atoms with templates.\n"
    "\n"
    "PROJECT_ID is the ID of the project to analyze semantics for.\n"
    "Use --atom-id to analyze a specific atom only.";

// A missing key reads as null here, so an atom without the member and one with a null template
// both count as having none.
bool has_template(const Json& atom) { return truthy(atom.value("template", Json(nullptr))); }

// Outcome counts of one run. An atom handled by the loop adds to exactly one of the two, so they
// sum to the number of atoms analysed. `succeeded` also covers atoms whose semantics were stored
// before and left alone because `force` was false.
struct Tally {
  int succeeded = 0;
  int failed = 0;
};

Tally analyze_with_progress(const std::vector<Json>& atoms, bool force) {
  Tally tally;
  console::ProgressBar bar({.label = "Analyzing template semantics",
                        .length = atoms.size(),
                        .show_percent = true,
                        .show_eta = true,
                        .fill_style = {console::Colour::Cyan},
                        .empty_style = {console::Colour::White}});
  for (const Json& atom : atoms) {
    const Json atom_id = atom.value("id", Json(nullptr));
    // Declared outside the try so the catch block can still note the error text in it, and made
    // anew for each atom so a cause belongs to one atom.
    const ItemCause cause;
    // An exception costs just this atom: it is counted as failed and the loop goes on with the
    // next. A plain false adds no text here, since the analysis has already logged its own
    // failure.
    try {
      if (analyze_atom_semantics(atom, force)) {
        ++tally.succeeded;
        LOGGER->info("Successfully analyzed semantics for atom %s", atom_id);
      } else {
        ++tally.failed;
        LOGGER->warning("Failed to analyze semantics for atom %s", atom_id);
      }
    } catch (const std::exception& error) {
      ++tally.failed;
      cause.note(error.what());
      LOGGER->error("Error analyzing semantics for atom %s: %s", atom_id, error);
    }
    // Reached after success, failure and exception alike, so the bar ends at its full length.
    bar.update();
  }
  return tally;
}

void echo_summary(const Tally& tally, const FailureCauses& failures) {
  const std::string rule(80, '=');
  console::echo(rule);
  console::echo("\n Semantic analysis complete!");
  console::echo("  Successfully analyzed: " + std::to_string(tally.succeeded) + " atoms");
  console::echo(rule);
  if (tally.failed > 0) {
    console::echo("  Failed to analyze: " + std::to_string(tally.failed) + " atoms");
    report_failure_causes(failures, static_cast<std::size_t>(tally.failed), {"atom", "atoms"});
  }
}

}  // namespace

void meaning_probe(std::int64_t project_id, const std::optional<std::string>& atom_id, bool force) {
  LOGGER->info("Starting semantic analysis for project %d", project_id);
  const auto project = db::get_project(project_id);
  if (!project || project->empty()) {
    LOGGER->error("Project %d not found", project_id);
    throw CommandError("Project " + std::to_string(project_id) + " not found");
  }
  LOGGER->info("Loaded project: %s", project->value("name", Json("Unknown")));

  // Withheld atoms are dropped before anything else, so a project with nothing but withheld atoms
  // ends below like one with no atoms.
  const Json project_atoms = live_atoms(project->value("atoms", Json::array()));
  if (!truthy(project_atoms)) {
    LOGGER->warning("No atoms found in project %d", project_id);
    console::echo("No atoms found in the project.");
    return;
  }

  // An empty id counts as no id, so the whole project is analysed then.
  const bool one_atom = atom_id && !atom_id->empty();
  std::vector<Json> atoms_to_analyze;
  for (const Json& atom : project_atoms) {
    // The template test comes before the id test: naming an atom that has no template selects
    // nothing and leads to the CommandError below.
    if (!has_template(atom)) {
      LOGGER->debug("Skipping atom %s - no template", atom.value("id", Json(nullptr)));
    } else if (!one_atom || atom.value("id", Json(nullptr)) == *atom_id) {
      atoms_to_analyze.push_back(atom);
    }
  }
  if (atoms_to_analyze.empty()) {
    if (one_atom) throw CommandError("Atom " + *atom_id + " not found or has no template");
    console::echo("No atoms with templates found for semantic analysis.");
    return;
  }
  LOGGER->info("Found %d atoms with templates to analyze", atoms_to_analyze.size());

  // Set up before the first atom and read by echo_summary after the last one, so it has to span
  // the whole run.
  const FailureCauses failures;
  const SourceTextCache sources;
  const Tally tally = analyze_with_progress(atoms_to_analyze, force);
  echo_summary(tally, failures);
  LOGGER->info("Semantic analysis complete. Success: %d, Failures: %d", tally.succeeded, tally.failed);
}

CommandDefinition meaning_probe_command() {
  return {"meaning-probe", kDescription, [](CLI::App& command) {
            struct Arguments {
              std::int64_t project_id = 0;
              std::string atom_id;
              bool force = false;
            };
            // The parser fills these fields after this function has returned, so they live on the
            // heap and the callback shares their ownership.
            const auto arguments = std::make_shared<Arguments>();
            command.add_option("PROJECT_ID", arguments->project_id)->required();
            // Kept so the callback can tell an option that was not given from one given with empty
            // text.
            CLI::Option* atom_option =
                command.add_option("--atom-id", arguments->atom_id, "Analyze semantics for a specific atom only");
            command.add_flag("--force", arguments->force, "Force re-analysis even if semantics already exist");
            command.callback([arguments, atom_option] {
              meaning_probe(arguments->project_id,
                            atom_option->count() > 0 ? std::optional(arguments->atom_id) : std::nullopt,
                            arguments->force);
            });
          }};
}

}  // namespace ravik::commands
