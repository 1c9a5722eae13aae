#pragma once
// Holds SIGPIPE off the calling thread for a scope.
//
// A write to a connection the server has already closed (as a resetting X server closes them)
// raises SIGPIPE, whose default ends the process without a word. While a SigpipeHold lives,
// its thread keeps SIGPIPE blocked, and one raised meanwhile is discarded: the write fails
// with EPIPE instead, and the connection reads as closed. The process's own handling of
// SIGPIPE stays as it is, and a SIGPIPE already pending before the hold is left pending.
//
//   {
//     const platform::SigpipeHold hold;
//     write(closedSocket, ...);   // -1 with errno EPIPE, no signal
//   }

#include <signal.h>

namespace platform {

class SigpipeHold {
 public:
  SigpipeHold();
  ~SigpipeHold();
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool pendingBefore_ = false;
};

}  // namespace platform
