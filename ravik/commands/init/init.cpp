#include "ravik/commands/init/init.h"

#include <CLI/CLI.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ravik/base/clock.h"
#include "ravik/base/errors.h"
#include "ravik/base/json_members.h"
#include "ravik/base/paths.h"
#include "ravik/base/text.h"
#include "ravik/commands/detect.h"
#include "ravik/commands/failure_report.h"
#include "ravik/commands/harvest_prompts.h"
#include "ravik/commands/init/semantic_metadata.h"
#include "ravik/commands/init/stored_atoms.h"
#include "ravik/commands/init/target.h"
#include "ravik/commands/init/technical_metadata.h"
#include "ravik/commands/init/unexamined_atoms.h"
#include "ravik/commands/init/versions.h"
#include "ravik/commands/init/workflows.h"
#include "ravik/commands/meaning_probe/meaning_probe.h"
#include "ravik/commands/mine_traits.h"
#include "ravik/commands/project_lock_wait.h"
#include "ravik/commands/project_stage.h"
#include "ravik/console/console.h"
#include "ravik/db/schema.h"
#include "ravik/db/store_call_sites.h"
#include "ravik/db/store_gateway.h"
#include "ravik/log.h"
#include "ravik/prompt_harvester/prompt_harvester.h"
#include "ravik/source_locator.h"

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

// The repository folder as typed (for what the user reads) and the path its project is stored
// under: the one an earlier run stored it under, else the folder's real path, so that the same
// folder reached through a link is the same project.
struct Repository {
  std::string shown;
  std::string path;
};

Repository prepare_repository(const std::string& target) {
  console::ProgressBar bar(stage_bar("Preparing repository"));
  console::heading("Preparing repository");
  LOGGER->info("Preparing repository from target: %s", redact_credentials(target));
  Repository repository;
  repository.shown = clone_if_needed(target);
  const std::string real = paths::realpath_or_empty(repository.shown);
  repository.path = real.empty() ? repository.shown : real;
  if (const std::optional<Json> stored = db::find_project_path(repository.path);
      stored && stored->is_string()) {
    repository.path = stored->get<std::string>();
  }
  LOGGER->info("Repository ready at path: %s", repository.shown);
  if (repository.path != repository.shown) {
    LOGGER->info("Its project is stored under %s", repository.path);
  }
  bar.update();
  return repository;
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

// What the detection stage leaves for the later ones.
struct Detection {
  std::vector<Json> atoms;  // this run's detections, with the ids of the stored atoms they are
  std::map<Unexamined, std::size_t> unexamined;  // stored atoms this run could not judge, by why
  std::vector<std::shared_ptr<const HarvestSource>> parses;  // of the files with detections
};

// Removes the gone atoms, marks those that versions derive from stale, and rewrites the
// unreadable JSON of the atoms that stay, which would stop every later read.
void apply_settlement(const Settlement& settled, const std::vector<Json>& atoms,
                      const std::vector<db::StoredCallSite>& stored) {
  std::set<Json> staying;
  for (const Json& atom : atoms) staying.insert(member_or(atom, "id", nullptr));
  for (const db::StoredCallSite& site : stored) staying.insert(site.atom_id);
  for (const Json& atom_id : settled.to_remove) staying.erase(atom_id);
  db::repair_atom_json({staying.begin(), staying.end()});
  // A version has no call of its own: it is stale exactly when its source is.
  if (!settled.versions_marked_stale.empty()) db::clear_stale_marks(settled.versions_marked_stale);
  if (settled.gone() == 0) return;
  db::remove_atoms(settled.to_remove);
  db::mark_atoms_stale(settled.to_mark_stale);
  LOGGER->info("Stored atoms no longer found: %d (removed %d, kept as stale %d)", settled.gone(),
               settled.to_remove.size(), settled.to_mark_stale.size());
  console::echo("  " + std::to_string(settled.gone()) +
                    " stored atoms no longer found: " + std::to_string(settled.to_remove.size()) +
                    " removed, " + std::to_string(settled.to_mark_stale.size()) +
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

// The files that hold stored atoms: the detection looks at each, detections or not.
std::set<std::string> files_of(const std::vector<db::StoredCallSite>& stored) {
  std::set<std::string> files;
  for (const db::StoredCallSite& site : stored) {
    if (site.file_path.is_string()) files.insert(site.file_path.get<std::string>());
  }
  return files;
}

void log_settlement(const Settlement& settled) {
  LOGGER->info("Kept %d stored atoms at their call sites", settled.kept);
  if (settled.paired > 0) {
    LOGGER->info("Found %d stored atoms again after their function, class or file was renamed",
                 settled.paired);
  }
  if (settled.dropped > 0) {
    LOGGER->info(
        "Left out %d detections in files that do not parse; the stored atoms there "
        "stand for their calls",
        settled.dropped);
  }
}

// A detector that asks a model about each file fails file by file, as the later stages do atom
// by atom; its failures are counted and explained the same way.
Detection add_atoms(const std::string& repo_path, std::int64_t project_id, Json& project_db) {
  console::heading("Detecting LLM atoms");
  LOGGER->info("Starting atom detection using all configured detectors");
  const FailureCauses failures;
  const std::vector<db::StoredCallSite> stored = db::get_call_sites(project_id);
  DetectedAtoms detected = [&] {
    const console::WaitStatus waiting("Detecting LLM atoms");
    return detect_atoms(repo_path, files_of(stored));
  }();
  std::vector<Json>& atoms = detected.atoms;
  const Settlement settled = settle_stored_atoms(atoms, stored, detected.coverage);
  LOGGER->info("Detected %d atoms total", atoms.size());
  log_settlement(settled);
  for (const Json& atom : atoms) {
    LOGGER->debug("Detected atom: %s at %s:%d using %s", member_or(atom, "id", nullptr),
                  member_or(atom, "file_path", nullptr), member_or(atom, "line_number", nullptr),
                  member_or(atom, "detector", nullptr));
  }
  project_db["atoms"] = atoms;
  drop_recommendations_of(project_db, settled.to_remove);
  db::save_project(project_db);
  db::record_call_sites(call_site_marks_of(atoms));
  const std::string detected_line = "Detected " + std::to_string(atoms.size()) + " LLM atoms";
  // No tick for nothing found where the model could not look.
  if (atoms.empty() && failures.count() > 0) {
    console::warning(detected_line);
  } else {
    console::success(detected_line);
  }
  report_skipped_files(detected.skipped);
  if (failures.count() > 0) {
    LOGGER->warning("Failed to check %d files with the model", failures.count());
    console::warning("Failed to check " + std::to_string(failures.count()) +
                     " files with the model");
    report_failure_causes(failures, failures.count(), {"file", "files"});
  }
  apply_settlement(settled, atoms, stored);
  move_versions_with_sources(project_id, stored, atoms);
  mark_unexamined_atoms(repo_path, atoms, stored, detected.coverage);
  return {std::move(atoms), settled.unexamined, std::move(detected.parses)};
}

// The store's copy of the project, which shows what the commands run in-process stored.
Json reload(std::int64_t project_id) {
  std::optional<Json> project_db = db::get_project(project_id);
  if (!project_db) throw InvalidValueError("Project " + std::to_string(project_id) + " not found in database");
  return std::move(*project_db);
}

// The harvest reads the files that the detection has just parsed: it takes their parses over
// rather than parsing them again, and they are dropped once it is done.
Json extract_templates(std::int64_t project_id, Detection& detection) {
  const std::vector<Json>& detected = detection.atoms;
  console::heading("Extracting templates from atoms");
  LOGGER->info("Starting template extraction for %d atoms", detected.size());
  {
    HarvestSources sources;
    for (auto& parse : detection.parses) sources.adopt(std::move(parse));
    detection.parses.clear();
    harvest_prompts(project_id, sources);
  }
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
    const SourceTextCache sources;  // a file's atoms come one after another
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
  // The heading first: where a bar cannot be redrawn, its label line is printed at once.
  console::heading("Building relationship graph");
  console::ProgressBar bar(stage_bar("Building relationships"));
  LOGGER->info("Building workflow-atom relationship graph");
  Json graph = build_workflow_atom_graph(project_db);
  LOGGER->info("Built relationship graph with %d nodes", member_or(graph, "nodes", Json::object()).size());
  project_db["graph"] = std::move(graph);
  db::save_project(project_db);
  bar.update();
}

// Why stored atoms were left as they were, in the summary's words.
std::string unexamined_reason(Unexamined why) {
  switch (why) {
    case Unexamined::Unread:
      return "in files that could not be read";
    case Unexamined::Unparsed:
      return "in files that do not parse";
    case Unexamined::DetectorFailed:
      return "whose detector failed on their file";
    case Unexamined::DetectorNotRun:
      return "of detectors not run this time";
  }
  return "";
}

// Not an alarm: those atoms are kept as they were, and the next complete look judges them.
void print_unexamined(const std::map<Unexamined, std::size_t>& unexamined) {
  std::size_t total = 0;
  std::vector<std::string> reasons;
  for (const auto& [why, count] : unexamined) {
    total += count;
    reasons.push_back(std::to_string(count) + " " + unexamined_reason(why));
  }
  if (total == 0) return;
  const std::string line = "Stored atoms not re-examined: " + std::to_string(total) + " (" +
                           text::join(reasons, ", ") + ")";
  LOGGER->info("%s", line);
  console::echo(line);
}

void print_summary(const Json& project_db, const std::string& repo_path, std::int64_t project_id,
                   const Detection& detection) {
  const std::vector<Json>& detected = detection.atoms;
  const console::Style green{console::Colour::Green};
  console::echo("\n✅ Analysis complete!", {console::Colour::Green, true});
  console::echo("Project initialized successfully at " + console::printable(repo_path), green);
  console::echo("Project ID in database: " + std::to_string(project_id), green);
  console::echo("Total atoms detected: " + std::to_string(detected.size()), green);
  print_unexamined(detection.unexamined);
  if (detected.empty()) return;
  const Json with_templates = atoms_with_templates(project_db, detected);
  if (with_templates.empty()) return;
  console::echo("Atoms with templates: " + std::to_string(with_templates.size()), green);
  console::echo("Semantic analysis completed for templates", green);
}

// The change recommendations of the stored document, which the new document replaces: they go
// with the atoms they are for, so the document carries them from its first save on.
void keep_recommendations(Json& project_db) {
  Json executions = db::get_rewire_executions(project_db["repo_path"]);
  if (!executions.empty()) project_db["rewire_executions"] = std::move(executions);
}

// Holds the repository's project lock, so that another run on the same repository waits
// rather than creating the project a second time or writing back what this run has changed.
db::ProjectLock lock_repository(const std::string& target) {
  return hold_repository(repository_path_of(target));
}

std::set<Json> ids_of(const std::vector<Json>& atoms) {
  std::set<Json> ids;
  for (const Json& atom : atoms) ids.insert(member_or(atom, "id", nullptr));
  return ids;
}

void run_pipeline(const std::string& target) {
  set_up_database();
  const db::ProjectLock lock = lock_repository(target);
  const Repository repository = prepare_repository(target);
  const std::string& repo_path = repository.path;
  Json project_db = collect_metadata(repo_path);

  LOGGER->info("Creating project database entry");
  project_db["timestamp"] = clock::now();
  keep_recommendations(project_db);
  const std::int64_t project_id = db::save_project(project_db);
  LOGGER->info("Project saved with ID: %d", project_id);

  add_workflows(repo_path, project_db);
  Detection detection = add_atoms(repo_path, project_id, project_db);
  if (!detection.atoms.empty()) {
    // Stored atoms this run did not find may sit at lines that now hold other code.
    const StageAtoms only_detected(ids_of(detection.atoms));
    project_db = extract_templates(project_id, detection);
    extract_task_metadata(project_id);
    project_db = analyze_template_semantics(project_id, detection.atoms);
  }
  add_graph(project_db);

  print_summary(project_db, repository.shown, project_id, detection);
  LOGGER->info("Project initialization complete - Project ID: %d, Atoms: %d", project_id,
               detection.atoms.size());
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
