#pragma once
// Signs of life while the program waits on another party (a model server). Code that blocks on
// such a call holds a `PendingCall` and calls `still_waiting` whenever its wait loop wakes; the
// console's current bar or status line listens and redraws, so the user sees the program is
// alive. No thread of its own: the waiting code drives every beat. Listeners and calls belong
// to the thread that made them and are scoped objects: they end in the reverse order of their
// making.

#include <chrono>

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

}  // namespace ravik::heartbeat
