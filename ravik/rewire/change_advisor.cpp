/*
 * Asks each owned strategy in turn for a change to an atom, then flattens the collected records
 * into one execution record inside the project document. save_diffs reads the document and makes a
 * fresh id before it hands over to store_execution, while a caller that already holds the document
 * can call store_execution repeatedly under one id. The strategies are the one state kept between
 * calls, and they must be non-null because they are dereferenced unchecked.
 */
#include "ravik/rewire/change_advisor.h"

#include <algorithm>

#include "ravik/base/errors.h"
#include "ravik/base/ids.h"
#include "ravik/base/json_members.h"
#include "ravik/base/text.h"
#include "ravik/db/store_gateway.h"
#include "ravik/log.h"

namespace ravik::rewire {
namespace {

const auto LOGGER = log::getLogger("ravik.rewire.change_advisor");

}  // namespace

ChangeAdvisor::ChangeAdvisor(Strategies strategies) : strategies_(std::move(strategies)) {}

std::optional<ChangeRecord> ChangeAdvisor::execute_strategy(const Atom& atom,
                                                            rewire_strategies::RewireStrategy& strategy) {
  if (!strategy.can_apply(atom)) {
    LOGGER->debug("Strategy %s cannot be applied to atom %s", strategy.name(), atom.id);
    return std::nullopt;
  }
  LOGGER->debug("Executing strategy %s on atom %s", strategy.name(), atom.id);
  std::optional<ChangeRecord> record = strategy.create_diff(atom);
  if (record) {
    // An id the strategy set itself is kept; otherwise the name suffix shows the source, as in
    // "<UUID4>_fine_tuned_model".
    if (!truthy(record->diff_id)) record->diff_id = ids::uuid4() + "_" + strategy.name();
    LOGGER->debug("Strategy %s generated diff %s for atom %s", strategy.name(), record->diff_id, atom.id);
  } else {
    LOGGER->debug("Strategy %s did not generate a diff for atom %s", strategy.name(), atom.id);
  }
  return record;
}

std::vector<ChangeRecord> ChangeAdvisor::execute_all_strategies(const Atom& atom) {
  std::vector<ChangeRecord> records;
  for (const auto& strategy : strategies_) {
    if (auto record = execute_strategy(atom, *strategy)) records.push_back(std::move(*record));
  }
  LOGGER->debug("Generated %d diffs for atom %s", records.size(), atom.id);
  return records;
}

std::string ChangeAdvisor::save_diffs(std::int64_t project_id, const ChangeRecordsByAtom& change_records) {
  std::optional<Json> project = db::get_project(project_id);
  // An empty document counts as a missing project, so nothing is stored for it.
  if (!project || project->empty()) {
    LOGGER->error("Project %d not found", project_id);
    throw InvalidValueError("Project " + std::to_string(project_id) + " not found");
  }
  const std::string execution_id = ids::uuid4();
  store_execution(*project, execution_id, change_records, false);
  return execution_id;
}

void ChangeAdvisor::store_execution(Json& project, const std::string& execution_id,
                                    const ChangeRecordsByAtom& change_records, bool unfinished) {
  Json diffs = Json::array();
  for (const auto& [atom_id, records] : change_records) {
    for (const ChangeRecord& record : records) diffs.push_back(record.to_dict());
  }
  // Counted before the move below, since a moved-from list can no longer be relied on for its size
  // in the log line.
  const std::size_t diff_count = diffs.size();
  Json execution = Json::object();
  execution["id"] = execution_id;
  execution["project_id"] = require_key(project, "db_id");
  execution["timestamp"] = project.value("timestamp", Json(0));
  execution["diffs"] = std::move(diffs);
  // The key is written just for unfinished runs. Because the whole record is replaced on each
  // save, the final save with false drops the mark.
  if (unfinished) execution["unfinished"] = true;

  if (!project.contains("rewire_executions")) project["rewire_executions"] = Json::array();
  Json& executions = project["rewire_executions"];
  // Entries that are not maps are passed over, and one without an id compares as null, which
  // matches no execution id.
  const auto same_id = std::find_if(executions.begin(), executions.end(), [&](const Json& stored) {
    return stored.is_object() && stored.value("id", Json()) == execution_id;
  });
  // Replacing in place keeps the record's position, so the list stays in the order the runs were
  // first stored.
  if (same_id != executions.end()) {
    *same_id = std::move(execution);
  } else {
    executions.push_back(std::move(execution));
  }
  db::save_project(project);
  LOGGER->info("Saved rewire execution %s with %d diffs", execution_id, diff_count);
}

}  // namespace ravik::rewire
