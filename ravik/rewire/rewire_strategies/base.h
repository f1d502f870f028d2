#pragma once
// A rewire strategy looks at one atom and either declines it or recommends one change to it.

#include <optional>
#include <string>

#include "ravik/atom.h"
#include "ravik/change_record.h"

namespace ravik::rewire::rewire_strategies {

class RewireStrategy {
 public:
  virtual ~RewireStrategy() = default;

  // Fixed for each kind of strategy; recorded as the `strategy_name` of its change records.
  virtual std::string name() const = 0;
  virtual bool can_apply(const Atom& atom) const = 0;
  // The recommended change, or no value when the strategy has none for this atom.
  virtual std::optional<ChangeRecord> create_diff(const Atom& atom) = 0;
};

}  // namespace ravik::rewire::rewire_strategies
