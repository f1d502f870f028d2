#pragma once
// The user's request to stop a run (Ctrl-C, or SIGTERM from another program). While stop
// signals are caught, they only note the request; the work notices it at its next check and
// unwinds by `Interrupted`, so every destructor on the way out removes its work folder and
// releases its lock. Waits on a model, training steps and long loops check at least once a
// second.

#include <csignal>

namespace ravik::interrupts {

// The signals that ask a run to stop.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// While alive, SIGINT and SIGTERM note a stop request instead of ending the process; a signal
// the process ignores stays ignored. The request is forgotten when the outermost catcher is
// made and when it ends, so one run's Ctrl-C never reaches the next run in the same process.
// Scopes nest and belong to one thread at a time.
class StopSignalsCaught {
 public:
  StopSignalsCaught();
  ~StopSignalsCaught();
  StopSignalsCaught(const StopSignalsCaught&) = delete;
  StopSignalsCaught& operator=(const StopSignalsCaught&) = delete;

 private:
  struct sigaction saved_[2] {};
  bool outermost_;
};

// Whether a stop was requested (and not forgotten since).
bool requested() noexcept;

// Raises Interrupted when a stop was requested. Cheap enough for a tight loop.
void check();

}  // namespace ravik::interrupts
