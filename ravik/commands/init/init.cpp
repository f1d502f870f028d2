#include "ravik/commands/init/init.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "ravik/base/clock.h"
#include "ravik/base/errors.h"
#include "ravik/base/json_members.h"
#include "ravik/base/text.h"
#include "ravik/commands/detect.h"
#include "ravik/commands/failure_report.h"
#include "ravik/commands/harvest_prompts.h"
#include "ravik/commands/init/semantic_metadata.h"
#include "ravik/commands/init/stored_atoms.h"
#include "ravik/commands/init/target.h"
#include "ravik/commands/init/technical_metadata.h"
#include "ravik/commands/init/workflows.h"
#include "ravik/commands/meaning_probe/meaning_probe.h"
#include "ravik/commands/mine_traits.h"
#include "ravik/commands/project_lock_wait.h"
#include "ravik/console/console.h"
#include "ravik/db/schema.h"
#include "ravik/db/store_call_sites.h"
#include "ravik/db/store_gateway.h"
#include "ravik/log.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.init");

constexpr const char* kDescription =
    "Initialize a new project for static analysis pipeline.\n"
    "\n"
    "Args:\n"
    "    target: Local path or repository URL to analyze";

// The bar of one of the pipeline's own stages.
console::ProgressOptions stage_bar(std::string label, std::size_t length = 1) {
  return {.label = std::move(label), .length = length, .fill_style = {console::Colour::Green}};
}

// The atoms of this run's detection, as the document holds them, that carry a template: those
// for which a harvest stored one. Versions made by transform and atoms whose call site is gone
// are not among them, so every count stays within the atoms detected.
Json atoms_with_templates(const Json& project_db, const std::vector<Json>& detected) {
  std::set<Json> detected_ids;
  for (const Json& atom : detected) detected_ids.insert(member_or(atom, "id", nullptr));
  Json selected = Json::array();
  for (const Json& atom : member_or(project_db, "atoms", Json::array())) {
    const bool detected_now = detected_ids.count(member_or(atom, "id", nullptr)) > 0;
    if (detected_now && truthy(member_or(atom, "template", nullptr))) {
      selected.push_back(atom);
    }
  }
  return selected;
}

void set_up_database() {
  console::ProgressBar bar(stage_bar("Initializing database"));
  console::heading("Setting up database");
  LOGGER->info("Initializing database schema");
  db::init_db();
  LOGGER->info("Database initialization complete");
  bar.update();
}

std::string prepare_repository(const std::string& target) {
  console::ProgressBar bar(stage_bar("Preparing repository"));
  console::heading("Preparing repository");
  LOGGER->info("Preparing repository from target: %s", redact_credentials(target));
  std::string repo_path = clone_if_needed(target);
  LOGGER->info("Repository ready at path: %s", repo_path);
  bar.update();
  return repo_path;
}

// The document's first keys, in their stored order; the timestamp follows when it is first saved.
Json collect_metadata(const std::string& repo_path) {
  console::ProgressBar bar(stage_bar("Collecting metadata", 2));
  console::heading("Collecting project metadata");
  LOGGER->info("Starting semantic metadata collection");
  Json semantic_metadata = collect_semantic_metadata(repo_path);
  LOGGER->info("Semantic metadata collected: %d items", semantic_metadata.size());
  bar.update();
  LOGGER->info("Starting technical metadata collection");
  Json technical_metadata = collect_technical_metadata(repo_path);
  LOGGER->info("Technical metadata collected: %d items", technical_metadata.size());
  bar.update();
  return {{"repo_path", repo_path},
          {"semantic_metadata", std::move(semantic_metadata)},
          {"technical_metadata", std::move(technical_metadata)}};
}

void add_workflows(const std::string& repo_path, Json& project_db) {
  console::ProgressBar bar(stage_bar("Detecting workflows"));
  console::heading("Detecting workflows");
  LOGGER->info("Starting workflow detection");
  Json workflows = detect_usage_workflows(repo_path);
  LOGGER->info("Detected %d workflows", workflows.size());
  project_db["workflows"] = std::move(workflows);
  db::save_project(project_db);
  bar.update();
}

// Settles the stored atoms that this run no longer found, saying how many there were, and
// rewrites the unreadable JSON of the atoms that stay, which would stop every later read.
void settle_stored_atoms(const std::vector<Json>& atoms,
                         const std::vector<db::StoredCallSite>& stored,
                         const std::vector<std::string>& unread) {
  const GoneAtoms gone = gone_atoms(atoms, stored, unread);
  std::set<Json> staying;
  for (const Json& atom : atoms) staying.insert(member_or(atom, "id", nullptr));
  for (const db::StoredCallSite& site : stored) staying.insert(site.atom_id);
  for (const Json& atom_id : gone.to_remove) staying.erase(atom_id);
  db::repair_atom_json({staying.begin(), staying.end()});
  if (gone.count() == 0) return;
  db::remove_atoms(gone.to_remove);
  db::mark_atoms_stale(gone.to_mark_stale);
  LOGGER->info("Stored atoms no longer found: %d (removed %d, kept as stale %d)", gone.count(),
               gone.to_remove.size(), gone.to_mark_stale.size());
  console::echo("  " + std::to_string(gone.count()) + " stored atoms no longer found: " +
                    std::to_string(gone.to_remove.size()) + " removed, " +
                    std::to_string(gone.to_mark_stale.size()) +
                    " kept as stale (versions derive from them)",
                {console::Colour::Yellow});
}

std::vector<std::pair<Json, Json>> call_site_marks_of(const std::vector<Json>& atoms) {
  std::vector<std::pair<Json, Json>> marks;
  marks.reserve(atoms.size());
  for (const Json& atom : atoms) {
    marks.emplace_back(member_or(atom, "id", nullptr), member_or(atom, "call_site", nullptr));
  }
  return marks;
}

// A detector that asks a model about each file fails file by file, as the later stages do atom
// by atom; its failures are counted and explained the same way.
std::vector<Json> add_atoms(const std::string& repo_path, std::int64_t project_id,
                            Json& project_db) {
  console::heading("Detecting LLM atoms");
  LOGGER->info("Starting atom detection using all configured detectors");
  const FailureCauses failures;
  std::vector<std::string> unread;
  std::vector<Json> atoms;
  {
    const console::WaitStatus waiting("Detecting LLM atoms");
    atoms = detect_atoms(repo_path, unread);
  }
  LOGGER->info("Detected %d atoms total", atoms.size());
  const std::vector<db::StoredCallSite> stored = db::get_call_sites(project_id);
  LOGGER->info("Kept %d stored atoms at their call sites", keep_stored_atoms(atoms, stored));
  for (const Json& atom : atoms) {
    LOGGER->debug("Detected atom: %s at %s:%d using %s", member_or(atom, "id", nullptr),
                  member_or(atom, "file_path", nullptr), member_or(atom, "line_number", nullptr),
                  member_or(atom, "detector", nullptr));
  }
  project_db["atoms"] = atoms;
  db::save_project(project_db);
  db::record_call_sites(call_site_marks_of(atoms));
  console::success("Detected " + std::to_string(atoms.size()) + " LLM atoms");
  if (failures.count() > 0) {
    LOGGER->warning("Failed to check %d files with the model", failures.count());
    console::warning("Failed to check " + std::to_string(failures.count()) +
                     " files with the model");
    report_failure_causes(failures, failures.count(), {"file", "files"});
  }
  settle_stored_atoms(atoms, stored, unread);
  return atoms;
}

// The store's copy of the project, which shows what the commands run in-process stored.
Json reload(std::int64_t project_id) {
  std::optional<Json> project_db = db::get_project(project_id);
  if (!project_db) throw InvalidValueError("Project " + std::to_string(project_id) + " not found in database");
  return std::move(*project_db);
}

Json extract_templates(std::int64_t project_id, const std::vector<Json>& detected) {
  console::heading("Extracting templates from atoms");
  LOGGER->info("Starting template extraction for %d atoms", detected.size());
  harvest_prompts(project_id);
  Json project_db = reload(project_id);
  const Json with_templates = atoms_with_templates(project_db, detected);
  LOGGER->info("Successfully extracted templates for %d atoms", with_templates.size());
  console::success("Extracted templates for " + std::to_string(with_templates.size()) + " atoms");
  return project_db;
}

void extract_task_metadata(std::int64_t project_id) {
  console::heading("Extracting metadata for atoms");
  LOGGER->info("Starting metadata extraction for atoms with templates");
  mine_traits(project_id);
  LOGGER->info("Metadata extraction completed for project %d", project_id);
  console::success("Metadata extraction completed");
}

// One failed atom never stops the others.
void analyze_semantics(const Json& atoms) {
  int succeeded = 0;
  int failed = 0;
  const FailureCauses failures;
  {
    console::ProgressBar bar({.label = "Analyzing semantics",
                          .length = atoms.size(),
                          .show_eta = true,
                          .fill_style = {console::Colour::Cyan}});
    for (const Json& atom : atoms) {
      const ItemCause cause;
      try {
        if (analyze_atom_semantics(atom, false)) {
          ++succeeded;
        } else {
          ++failed;
        }
      } catch (const std::exception& error) {
        ++failed;
        cause.note(error.what());
        LOGGER->error("Error analyzing semantics for atom %s: %s", member_or(atom, "id", nullptr), error);
      }
      bar.update();
    }
  }
  LOGGER->info("Semantic analysis complete. Success: %d, Failures: %d", succeeded, failed);
  console::success("Analyzed semantics for " + std::to_string(succeeded) + " atoms");
  if (failed > 0) {
    console::warning("Failed to analyze " + std::to_string(failed) + " atoms");
    report_failure_causes(failures, static_cast<std::size_t>(failed), {"atom", "atoms"});
  }
}

Json analyze_template_semantics(std::int64_t project_id, const std::vector<Json>& detected) {
  console::heading("Analyzing template semantics");
  LOGGER->info("Starting semantic analysis for atoms with templates");
  Json project_db = reload(project_id);
  const Json with_templates = atoms_with_templates(project_db, detected);
  if (with_templates.empty()) {
    console::warning("No atoms with templates found for semantic analysis");
  } else {
    analyze_semantics(with_templates);
  }
  return project_db;
}

void add_graph(Json& project_db) {
  console::ProgressBar bar(stage_bar("Building relationships"));
  console::heading("Building relationship graph");
  LOGGER->info("Building workflow-atom relationship graph");
  Json graph = build_workflow_atom_graph(project_db);
  LOGGER->info("Built relationship graph with %d nodes", member_or(graph, "nodes", Json::object()).size());
  project_db["graph"] = std::move(graph);
  db::save_project(project_db);
  bar.update();
}

void print_summary(const Json& project_db, const std::string& repo_path, std::int64_t project_id,
                   const std::vector<Json>& detected) {
  const console::Style green{console::Colour::Green};
  console::echo("\n✅ Analysis complete!", {console::Colour::Green, true});
  console::echo("Project initialized successfully at " + console::printable(repo_path), green);
  console::echo("Project ID in database: " + std::to_string(project_id), green);
  console::echo("Total atoms detected: " + std::to_string(detected.size()), green);
  if (detected.empty()) return;
  const Json with_templates = atoms_with_templates(project_db, detected);
  if (with_templates.empty()) return;
  console::echo("Atoms with templates: " + std::to_string(with_templates.size()), green);
  console::echo("Semantic analysis completed for templates", green);
}

// Holds the repository's project lock, so that another run on the same repository waits
// rather than creating the project a second time or writing back what this run has changed.
db::ProjectLock lock_repository(const std::string& target) {
  return hold_repository(repository_path_of(target));
}

void run_pipeline(const std::string& target) {
  set_up_database();
  const db::ProjectLock lock = lock_repository(target);
  const std::string repo_path = prepare_repository(target);
  Json project_db = collect_metadata(repo_path);

  LOGGER->info("Creating project database entry");
  project_db["timestamp"] = clock::now();
  const std::int64_t project_id = db::save_project(project_db);
  LOGGER->info("Project saved with ID: %d", project_id);

  add_workflows(repo_path, project_db);
  const std::vector<Json> atoms = add_atoms(repo_path, project_id, project_db);
  if (!atoms.empty()) {
    project_db = extract_templates(project_id, atoms);
    extract_task_metadata(project_id);
    project_db = analyze_template_semantics(project_id, atoms);
  }
  add_graph(project_db);

  print_summary(project_db, repo_path, project_id, atoms);
  LOGGER->info("Project initialization complete - Project ID: %d, Atoms: %d", project_id, atoms.size());
}

}  // namespace

void init(const std::string& target) {
  LOGGER->info("🚀 Initializing project analysis for target: %s", redact_credentials(target));
  try {
    run_pipeline(target);
  } catch (const std::exception& error) {
    LOGGER->error("Error during project initialization: %s", error);
    console::error("Error: " + console::printable(error.what()));
    throw;
  }
}

CommandDefinition init_command() {
  return {"init", kDescription, [](CLI::App& command) {
            auto target = std::make_shared<std::string>();
            command.add_option("TARGET", *target)->required();
            command.callback([target] { init(*target); });
          }};
}

}  // namespace ravik::commands
