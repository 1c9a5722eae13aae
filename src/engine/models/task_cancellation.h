#pragma once
// The cancellation of the transcription running on this thread. The engine's callers run a
// transcription as a blocking call on a worker thread; they install their token for the
// duration of the call, and every stage checks it once before each model prediction:
//
//   base::CancellationSource source;
//   { TaskCancellationScope scope(source.token()); task->run(samples, options); }
//   // elsewhere: source.cancel();  -> the run ends with base::CancellationError
//
// Scopes nest (the inner token applies until it ends); a thread without a scope is never
// cancelled.

#include "base/cancellation.h"

namespace engine {

class TaskCancellationScope {
 public:
  explicit TaskCancellationScope(base::CancellationToken token);
  ~TaskCancellationScope();
  TaskCancellationScope(const TaskCancellationScope&) = delete;
  TaskCancellationScope& operator=(const TaskCancellationScope&) = delete;

 private:
  base::CancellationToken previous_;
};

// The token of the innermost scope on this thread (a never-cancelled one without a scope).
base::CancellationToken currentCancellationToken();
// Throws base::CancellationError when the current token is cancelled.
void checkCancellation();

}  // namespace engine
