#pragma once
// Signs of life while the program waits on another party (a model server) or works through a
// long job of its own (a training run). Code that blocks on such a call holds a `PendingCall`
// and calls `still_waiting` whenever its wait loop wakes; code that is about to make a known
// number of calls says so with `expect_calls`; a job that goes by steps reports each with
// `step_done`. The console's current bar or status line listens and redraws, so the user sees
// the program is alive. No thread of its own: the working code drives every beat. Listeners and
// calls belong to the thread that made them and are scoped objects: they end in the reverse
// order of their making.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace ravik::heartbeat {

// Hears of the calls made while it is the innermost listener on its thread.
class Listener {
 public:
  Listener();
  virtual ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  virtual void call_started() noexcept {}
  // At most once a second while a call is pending; `on_call` is the time spent on it so far.
  virtual void still_waiting(std::chrono::steady_clock::duration on_call) noexcept = 0;
  virtual void call_ended() noexcept {}
  // The work under way means to make `count` more calls.
  virtual void calls_expected(std::size_t /*count*/) noexcept {}
  // A job of the program's own has done `done` of its `total` steps; `what` names a step
  // ("training step").
  virtual void steps_done(std::string_view /*what*/, std::size_t /*done*/,
                          std::size_t /*total*/) noexcept {}

 private:
  Listener* outer_;
};

// One call in flight, from construction to destruction.
class PendingCall {
 public:
  PendingCall();
  ~PendingCall();
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

 private:
  friend void still_waiting() noexcept;
  PendingCall* outer_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_beat_;
};

// Passes a beat to the innermost listener when a call is pending and a second has gone by since
// the call began or since the last beat; otherwise does nothing. Cheap enough for a tight loop.
void still_waiting() noexcept;

// Tells the innermost listener, if any, of `count` calls to come.
void expect_calls(std::size_t count) noexcept;

// Tells the innermost listener, if any, that a job has done `done` of its `total` steps, each
// called `what`. The listener decides how often it redraws.
void step_done(std::string_view what, std::size_t done, std::size_t total) noexcept;

}  // namespace ravik::heartbeat
