#include "ravik/base/interrupts.h"

#include <atomic>
#include <iterator>

#include "ravik/base/errors.h"

namespace ravik::interrupts {
namespace {

// Read by every thread that waits on a model; lock-free, so the handler may set it.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
int open_catchers = 0;

extern "C" void note_stop_request(int) { stop_requested.store(true, std::memory_order_relaxed); }

}  // namespace

StopSignalsCaught::StopSignalsCaught() : outermost_(open_catchers == 0) {
  if (outermost_) stop_requested = false;
  ++open_catchers;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], nullptr, &saved_[i]);
    if (saved_[i].sa_handler == SIG_IGN) continue;
    struct sigaction catcher {};
    catcher.sa_handler = note_stop_request;
    sigemptyset(&catcher.sa_mask);
    // Calls that block on a file or a child go on; waits that poll see EINTR and check.
    catcher.sa_flags = SA_RESTART;
    sigaction(kStopSignals[i], &catcher, nullptr);
  }
}

StopSignalsCaught::~StopSignalsCaught() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &saved_[i], nullptr);
  --open_catchers;
  if (outermost_) stop_requested = false;
}

bool requested() noexcept { return stop_requested.load(std::memory_order_relaxed); }

void check() {
  if (requested()) throw Interrupted{};
}

}  // namespace ravik::interrupts
