#include "ravik/base/failure_causes.h"

#include "ravik/base/regex.h"

namespace ravik {
namespace {

// The random part of the temporary folders this program makes.
const Regex& temporary_names() {
  static const Regex names(R"((\.incomplete-)[A-Za-z0-9]{6}|(\.cloning-)[0-9]+)");
  return names;
}

// What two texts of one cause have in common.
std::string cause_key(std::string_view cause) { return temporary_names().sub("\\1\\2*", cause); }

// `key` without a remark in parentheses at its end, when it has one.
std::optional<std::string> without_remark(const std::string& key) {
  const std::size_t remark = key.rfind(" (");
  if (key.empty() || key.back() != ')' || remark == std::string::npos || remark == 0) return std::nullopt;
  return key.substr(0, remark);
}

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
  const std::string key = cause_key(cause);
  const std::optional<std::string> earlier_key = without_remark(key);
  for (FailureCauses* scope = innermost; scope != nullptr; scope = scope->outer_) {
    const auto earlier = earlier_key ? scope->place_.find(*earlier_key) : scope->place_.end();
    const auto [place, added] = earlier != scope->place_.end()
                                    ? std::pair{earlier, false}
                                    : scope->place_.try_emplace(key, scope->causes_.size());
    if (added) scope->causes_.push_back({std::string(cause), 0});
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
