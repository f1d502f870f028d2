/*
 * Keeps each thread's open scopes as a linked stack that a noted cause walks from the innermost
 * outwards.
 */
#include "ravik/base/first_failure.h"

namespace ravik {
namespace {

thread_local FirstFailure* innermost = nullptr;

}  // namespace

FirstFailure::FirstFailure() : outer_(innermost) { innermost = this; }

FirstFailure::~FirstFailure() { innermost = outer_; }

void note_failure(std::string_view cause) {
  for (FirstFailure* scope = innermost; scope != nullptr; scope = scope->outer_) {
    // An empty cause fills the slot too; later ones are only counted.
    if (!scope->cause_) scope->cause_ = std::string(cause);
    ++scope->count_;
  }
}

}  // namespace ravik
