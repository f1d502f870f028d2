/*
 * Runs the rewire strategies over a project's live atoms and stores the resulting change records
 * as one execution. criticize locks and loads the project, then hands each atom's records to
 * RunRecords, which numbers them across the run; store_execution is called after each atom that
 * gave records and once more at the end. If the latest execution was left unfinished, the run
 * takes over its id and records and passes over the atoms they name. A dry run makes the analysis
 * but neither resumes nor stores.
 */
#include "ravik/commands/criticize.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/failure_causes.h"
#include "ravik/base/ids.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/text.h"
#include "ravik/commands/failure_report.h"
#include "ravik/commands/project_lock_wait.h"
#include "ravik/commands/project_stage.h"
#include "ravik/console/console.h"
#include "ravik/db/store_gateway.h"
#include "ravik/log.h"
#include "ravik/rewire/rewire_strategies/model_switch_plan.h"
#include "ravik/rewire/rewire_strategies/tuned_model_swap.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.criticize");

std::vector<Atom> rebuild_atoms(const Json& atom_dicts) {
  std::vector<Atom> atoms;
  atoms.reserve(atom_dicts.size());
  for (const Json& entry : atom_dicts) atoms.push_back(Atom::from_dict(entry));
  return atoms;
}

// The change records of one run: every record in production order, and the same records
// grouped by atom id for storing.
class RunRecords {
 public:
  // Renumbers the atom's records across the whole run ("<UUID4>_<strategy>_<n>", n from 1)
  // and files them under the atom's id.
  void add(const Json& atom_id, std::vector<ChangeRecord> records) {
    for (ChangeRecord& record : records) {
      // Counts the records already held, adopted ones included: after 5 adopted records the next
      // one gets number 6.
      const std::size_t number = all_.size() + 1;
      record.diff_id = ids::uuid4() + "_" + python_str(record.strategy_name) + "_" + std::to_string(number);
      // A copy, made after the id is set, so that both lists show the same id; the originals are
      // moved into the grouped list below.
      all_.push_back(record);
    }
    file(atom_id, std::move(records));
  }

  // Takes over the records an interrupted part of the run stored, their ids unchanged.
  void adopt(const Json& diffs) {
    for (const Json& diff : diffs) {
      ChangeRecord record = ChangeRecord::from_dict(diff);
      all_.push_back(record);
      file(record.atom_id, {std::move(record)});
    }
  }

  const std::vector<ChangeRecord>& all() const { return all_; }
  const rewire::ChangeRecordsByAtom& by_atom() const { return by_atom_; }

  // Record count per strategy name, names in order of first appearance.
  Json count_by_strategy() const {
    Json counts = Json::object();
    for (const ChangeRecord& record : all_) {
      const std::string name = python_str(record.strategy_name);
      counts[name] = counts.value(name, 0) + 1;
    }
    return counts;
  }

 private:
  void file(const Json& atom_id, std::vector<ChangeRecord> records) {
    const std::string key = dumps(atom_id);
    // The place is the list's size before the append, so the third distinct atom gets 2. For an
    // atom already known, try_emplace leaves its place as it is. A place, unlike a pointer, stays
    // valid while by_atom_ grows.
    auto [slot, inserted] = index_.try_emplace(key, by_atom_.size());
    if (inserted) by_atom_.emplace_back(atom_id, std::vector<ChangeRecord>{});
    auto& filed = by_atom_[slot->second].second;
    filed.insert(filed.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  }

  std::vector<ChangeRecord> all_;
  rewire::ChangeRecordsByAtom by_atom_;
  std::unordered_map<std::string, std::size_t> index_;  // atom id (JSON text) -> place in by_atom_
};

// The execution record of a run that ended before its last atom, when the project's latest
// record is one: the next run goes on with it instead of analysing its atoms again.
std::optional<Json> interrupted_execution(const Json& project) {
  const Json executions = project.value("rewire_executions", Json::array());
  if (!executions.is_array() || executions.empty()) return std::nullopt;
  // Only the last record counts: an unfinished execution followed by a newer one is not taken up
  // again. The result is a copy, so later saves that change the project do not touch it.
  const Json& latest = executions.back();
  if (!latest.is_object() || latest.value("unfinished", false) != true || !latest.contains("id")) return std::nullopt;
  return latest;
}

std::string atoms_text(std::size_t count) { return std::to_string(count) + (count == 1 ? " atom" : " atoms"); }

void print_summary(std::int64_t project_id, std::size_t total, std::size_t with_changes, std::size_t without_changes,
                   const RunRecords& records) {
  console::echo("Analysis summary for project " + std::to_string(project_id) + ":");
  console::echo("  Total atoms processed: " + std::to_string(total));
  console::echo("  Atoms with potential changes: " + std::to_string(with_changes));
  console::echo("  Atoms with no changes: " + std::to_string(without_changes));
  console::echo("  Total number of diffs: " + std::to_string(records.all().size()));
  console::echo("\nStrategy breakdown:");
  const Json counts = records.count_by_strategy();
  for (const auto& [name, count] : counts.items()) {
    console::echo("  " + name + ": " + std::to_string(count.get<std::int64_t>()) + " diffs");
  }
}

}  // namespace

// Builds a new set at each call, since the advisor takes ownership of the strategies it is given.
rewire::Strategies make_rewire_strategies() {
  rewire::Strategies strategies;
  strategies.push_back(std::make_unique<rewire::rewire_strategies::ModelChangeRewireStrategy>());
  strategies.push_back(std::make_unique<rewire::rewire_strategies::FineTunedModelRewireStrategy>());
  return strategies;
}

// The factory is passed on uncalled; the strategies are built only once the project is known to
// have live atoms.
void criticize(std::int64_t project_id, bool dry_run) { criticize(project_id, dry_run, make_rewire_strategies); }

void criticize(std::int64_t project_id, bool dry_run, const StrategyFactory& make_strategies) {
  // Taken before the project is read and held until the function returns. Were it taken later,
  // another run could write between the read and the first save, and the saves would start from
  // outdated data.
  const db::ProjectLock lock = hold_project(project_id);
  LOGGER->info("Starting criticize operation for project %d", project_id);
  // Kept for the whole run: each save adds to it, and the lock keeps every other writer out.
  std::optional<Json> project = db::get_project(project_id);
  if (!project || project->empty()) {
    LOGGER->error("Project %d not found", project_id);
    throw CommandError("Project " + std::to_string(project_id) + " not found");
  }
  LOGGER->info("Loaded project: %s", project->value("name", Json("Unknown")));

  const Json stored_atoms = project->value("atoms", Json::array());
  const Json atom_dicts = live_atoms(stored_atoms);
  // Nothing to analyze is no error: the function says which case it is and returns normally,
  // without recording an execution.
  if (!truthy(atom_dicts)) {
    LOGGER->warning("No atoms found in project %d", project_id);
    console::echo(truthy(stored_atoms) ? "Every LLM atom of the project is stale or was not re-examined "
                                         "('ravik roster' marks them); none is analyzed."
                                       : "No LLM atoms found in the project.");
    return;
  }
  const std::vector<Atom> atoms = rebuild_atoms(atom_dicts);
  LOGGER->info("Loaded %d atoms from project", atoms.size());

  rewire::ChangeAdvisor advisor(make_strategies());
  RunRecords records;
  std::size_t with_changes = 0;
  std::size_t without_changes = 0;
  std::size_t failed = 0;
  // Saved as each atom finishes, so an interrupted run keeps what it tuned.
  std::string execution_id = ids::uuid4();
  std::unordered_set<std::string> done_earlier;  // atom ids (JSON text) an interrupted part of the run finished
  std::size_t kept = 0;
  if (!dry_run) {
    if (const auto earlier = interrupted_execution(*project)) {
      // Keeping the id makes the saves below continue the interrupted execution instead of
      // starting a second one.
      execution_id = python_str((*earlier)["id"]);
      const Json diffs = earlier->value("diffs", Json::array());
      records.adopt(diffs);
      // Only atoms with stored records can be recognised as done. An atom that finished without
      // any left no trace and is analyzed again.
      for (const Json& diff : diffs) done_earlier.insert(dumps(diff.value("atom_id", Json())));
      // Counts just the finished atoms that are still live: if 5 were done and one has since
      // become stale, kept is 4, though the records of all 5 were adopted.
      for (const Atom& atom : atoms) kept += done_earlier.count(dumps(atom.id));
      console::echo("Going on with criticize execution " + execution_id + ", which was interrupted: " +
                    atoms_text(kept) + " done already, not analysed again.");
    }
  }
  const FailureCauses failures;
  try {
    // Declared inside the try block so that the bar is destroyed before the interruption message
    // or the summary is printed.
    console::ProgressBar progress({.label = "Analyzing atoms for potential changes",
                               .length = atoms.size(),
                               .show_eta = true,
                               .fill_style = {console::Colour::Cyan}});
    for (const Atom& atom : atoms) {
      if (done_earlier.count(dumps(atom.id)) > 0) {
        // An atom is in done_earlier only because it has records, so it belongs to this count, and
        // the two counts still add up to the number of atoms.
        ++with_changes;
        progress.update();
        continue;
      }
      std::vector<ChangeRecord> atom_records;
      const ItemCause cause;
      // One atom that cannot be tuned must not throw away the work done for the others.
      try {
        atom_records = advisor.execute_all_strategies(atom);
      } catch (const std::exception& error) {
        ++failed;
        cause.note(error.what());
        LOGGER->error("Error analyzing atom %s: %s", atom.id, error);
      }
      // A failed atom arrives here with no records and is counted as one without changes too. With
      // 10 atoms, 3 giving records and 2 failing, the summary shows 3 and 7, and the warning after
      // it names the 2.
      if (atom_records.empty()) {
        ++without_changes;
      } else {
        records.add(atom.id, std::move(atom_records));
        ++with_changes;
        if (!dry_run) {
          advisor.store_execution(*project, execution_id, records.by_atom(), true);
          // Raised only after the save has returned, so the message on an interruption never
          // promises an atom that was not stored.
          ++kept;
        }
      }
      progress.update();
    }
  } catch (const Interrupted&) {
    // In a dry run kept stays 0, so nothing is claimed to be stored. The exception goes on to the
    // caller, which must still learn that the run was interrupted.
    if (kept > 0) {
      console::echo("\nInterrupted: the recommendations of " + atoms_text(kept) + " are kept in criticize execution " +
                    execution_id + "; the next criticize goes on from there.");
    }
    throw;
  }
  LOGGER->info("Criticism analysis complete. %d atoms processed, %d atoms with diffs, %d atoms without diffs.",
               atoms.size(), with_changes, without_changes);
  print_summary(project_id, atoms.size(), with_changes, without_changes, records);
  // Failed atoms lead to a warning, not an exception, so the records of the others are still
  // stored below.
  if (failed > 0) {
    LOGGER->warning("Failed to analyze %d atoms", failed);
    console::warning("Failed to analyze " + std::to_string(failed) + " atoms");
    report_failure_causes(failures, failed, {"atom", "atoms"});
  }

  if (dry_run) {
    console::echo("\nDRY RUN: No changes were made to the database.");
    return;
  }
  // Passes false where the saves in the loop pass true, because the run is now complete. It runs
  // even if no atom gave a record, so such a run is recorded too, with 0 diffs.
  advisor.store_execution(*project, execution_id, records.by_atom(), false);
  console::echo("\nCriticize execution " + execution_id + " recorded with " + std::to_string(records.all().size()) +
            " diffs.");
  LOGGER->info("Criticize operation complete");
}

CommandDefinition criticize_command() {
  return {"criticize",
          "Analyze atoms in a project and generate change recommendations.\n\n"
          "PROJECT_ID is the ID of the project to analyze.",
          [](CLI::App& command) {
            // The arguments are parsed after this function has returned, so their values cannot be
            // locals. The options write through references to these shared values, and the
            // callback's copies of the pointers keep them alive until it runs.
            auto project_id = std::make_shared<std::int64_t>(0);
            auto dry_run = std::make_shared<bool>(false);
            command.add_option("PROJECT_ID", *project_id)->required();
            command.add_flag("-d,--dry-run", *dry_run, "Show what would be changed without modifying the database");
            command.callback([project_id, dry_run] { criticize(*project_id, *dry_run); });
          }};
}

}  // namespace ravik::commands
