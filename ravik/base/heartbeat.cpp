/*
 * Passes signals from working code to the listener on top of a per-thread stack, so outer
 * listeners hear nothing while an inner one lives. A second stack holds the pending calls, whose
 * own clocks pace the beats.
 */
#include "ravik/base/heartbeat.h"

namespace ravik::heartbeat {
namespace {

constexpr std::chrono::seconds kBeatInterval{1};

thread_local Listener* innermost_listener = nullptr;
thread_local PendingCall* innermost_call = nullptr;

}  // namespace

Listener::Listener() : outer_(innermost_listener) { innermost_listener = this; }

Listener::~Listener() { innermost_listener = outer_; }

PendingCall::PendingCall()
    : outer_(innermost_call), started_(std::chrono::steady_clock::now()), last_beat_(started_) {
  innermost_call = this;
  if (innermost_listener != nullptr) innermost_listener->call_started();
}

PendingCall::~PendingCall() {
  innermost_call = outer_;
  if (innermost_listener != nullptr) innermost_listener->call_ended();
}

void still_waiting() noexcept {
  PendingCall* call = innermost_call;
  if (call == nullptr || innermost_listener == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  // Wakes at 0.4 s and 0.9 s are dropped, one at 1.2 s passes, and the next can pass from 2.2 s
  // on.
  if (now - call->last_beat_ < kBeatInterval) return;
  // Only the innermost call's clock moves, so an outer call may beat at once after a long inner
  // one.
  call->last_beat_ = now;
  innermost_listener->still_waiting(now - call->started_);
}

void expect_calls(std::size_t count) noexcept {
  if (innermost_listener != nullptr) innermost_listener->calls_expected(count);
}

void step_done(std::string_view what, std::size_t done, std::size_t total) noexcept {
  if (innermost_listener != nullptr) innermost_listener->steps_done(what, done, total);
}

}  // namespace ravik::heartbeat
