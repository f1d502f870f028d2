#pragma once
// Runs rewire strategies over atoms and stores the change records of one whole run as one rewire
// execution record in the project document:
//
//   {"id": <UUID4 text>, "project_id": <project id>, "timestamp": <the document's "timestamp">,
//    "diffs": [<change-record dict forms>]}
//
// appended to the document's "rewire_executions" list (oldest first). A run that saves as it
// goes keeps its record up to date under one id and marks it "unfinished": true until it ends,
// so that a run cut short keeps what it finished and the next run can go on with it. Records of
// finished runs are never edited, reordered, removed or marked as applied afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ravik/atom.h"
#include "ravik/change_record.h"
#include "ravik/rewire/rewire_strategies/base.h"

namespace ravik::rewire {

using Strategies = std::vector<std::unique_ptr<rewire_strategies::RewireStrategy>>;

// Change records grouped by atom id, the atoms in the order they were first added.
using ChangeRecordsByAtom = std::vector<std::pair<Json, std::vector<ChangeRecord>>>;

class ChangeAdvisor {
 public:
  explicit ChangeAdvisor(Strategies strategies);

  const Strategies& strategies() const { return strategies_; }

  // The strategy's record for the atom, or no value when it declines the atom or has no change.
  // A record without an id gets "<UUID4>_<strategy name>". Errors of the strategy pass through.
  std::optional<ChangeRecord> execute_strategy(const Atom& atom, rewire_strategies::RewireStrategy& strategy);
  // The records of every strategy for the atom, in strategy order.
  std::vector<ChangeRecord> execute_all_strategies(const Atom& atom);
  // Appends one execution record holding `change_records` to the project's document, saves the
  // document and returns the record's id. InvalidValueError when there is no such project.
  std::string save_diffs(std::int64_t project_id, const ChangeRecordsByAtom& change_records);
  // Stores `change_records` as the execution record `execution_id` in `project`, a document
  // read with get_project by a caller that holds the project's lock, and saves it: in place of
  // the record of that id, or appended when there is none; marked "unfinished" while
  // `unfinished`. A run that saves after every atom keeps its one document, so no save reads
  // the whole project again. Database errors pass through.
  void store_execution(Json& project, const std::string& execution_id, const ChangeRecordsByAtom& change_records,
                       bool unfinished);

 private:
  Strategies strategies_;
};

}  // namespace ravik::rewire
