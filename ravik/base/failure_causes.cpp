#include "ravik/base/failure_causes.h"

namespace ravik {
namespace {

thread_local FailureCauses* innermost = nullptr;
// Every cause noted on this thread, listened to or not: an ItemCause compares it.
thread_local std::uint64_t notes_made = 0;

}  // namespace

FailureCauses::FailureCauses() : outer_(innermost) { innermost = this; }

FailureCauses::~FailureCauses() { innermost = outer_; }

std::optional<std::string> FailureCauses::first() const {
  if (causes_.empty()) return std::nullopt;
  return causes_.front().text;
}

void note_failure(std::string_view cause) {
  ++notes_made;
  for (FailureCauses* scope = innermost; scope != nullptr; scope = scope->outer_) {
    const auto [place, added] =
        scope->place_.try_emplace(std::string(cause), scope->causes_.size());
    if (added) scope->causes_.push_back({place->first, 0});
    ++scope->causes_[place->second].count;
    ++scope->count_;
  }
}

ItemCause::ItemCause() : notes_before_(notes_made) {}

bool ItemCause::noted() const { return notes_made != notes_before_; }

void ItemCause::note(std::string_view cause) const {
  if (!noted()) note_failure(cause);
}

}  // namespace ravik
