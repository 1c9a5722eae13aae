#pragma once
// Holds SIGPIPE off the calling thread for a scope (internal to the display claim).
//
// A write to a connection the server has already closed (as a resetting X server closes them)
// raises SIGPIPE, whose default ends the process without a word. While a SigpipeHeld lives,
// its thread keeps SIGPIPE blocked, and one raised meanwhile is discarded: the write fails
// with EPIPE instead, and the connection reads as closed. The process's own handling of
// SIGPIPE stays as it is, and a SIGPIPE already pending before the hold is left pending.
//
//   {
//     const internal::SigpipeHeld held;
//     write(closedSocket, ...);   // -1 with errno EPIPE, no signal
//   }

#include <signal.h>

namespace quillo::internal {

class SigpipeHeld {
 public:
  SigpipeHeld();
  ~SigpipeHeld();
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool pendingBefore_ = false;
};

}  // namespace quillo::internal
