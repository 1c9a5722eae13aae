/*
 * Blocks SIGPIPE on entry, then on exit consumes one raised meanwhile before restoring the saved
 * mask.
 */
#include "platform/sigpipe_hold.h"

#include <pthread.h>
#include <time.h>

namespace platform {

SigpipeHold::SigpipeHold() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  sigset_t pending;
  sigpending(&pending);
  pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeHold::~SigpipeHold() {
  sigset_t pending;
  sigpending(&pending);
  if (!pendingBefore_ && sigismember(&pending, SIGPIPE) == 1) {
    const timespec now{};
    sigtimedwait(&pipe_, nullptr, &now);
  }
  // Comes after the drain: unblocking first would deliver the signal still pending.
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace platform
