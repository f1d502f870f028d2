#pragma once
// The strategy that would move an atom to another model. It has no plan yet for any atom, so it
// declines them all.

#include "ravik/rewire/rewire_strategies/base.h"

namespace ravik::rewire::rewire_strategies {

class ModelChangeRewireStrategy : public RewireStrategy {
 public:
  std::string name() const override;
  bool can_apply(const Atom& atom) const override;
  std::optional<ChangeRecord> create_diff(const Atom& atom) override;
};

}  // namespace ravik::rewire::rewire_strategies
