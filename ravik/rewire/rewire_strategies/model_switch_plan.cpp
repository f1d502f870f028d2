/*
 * Answers no for every atom in can_apply, so ChangeAdvisor's execute_strategy returns before it
 * would call create_diff here.
 */
#include "ravik/rewire/rewire_strategies/model_switch_plan.h"

namespace ravik::rewire::rewire_strategies {

std::string ModelChangeRewireStrategy::name() const { return "model_change"; }

bool ModelChangeRewireStrategy::can_apply(const Atom&) const { return false; }

std::optional<ChangeRecord> ModelChangeRewireStrategy::create_diff(const Atom&) { return std::nullopt; }

}  // namespace ravik::rewire::rewire_strategies
