/*
 * Keeps one current token per thread; a scope saves the previous token and restores it on
 * destruction, so scopes must end in reverse order.
 */
#include "engine/models/task_cancellation.h"

namespace engine {

namespace {
thread_local base::CancellationToken currentToken;
}  // namespace

TaskCancellationScope::TaskCancellationScope(base::CancellationToken token)
    : previous_(currentToken) {
  currentToken = std::move(token);
}

TaskCancellationScope::~TaskCancellationScope() {
  currentToken = previous_;
}

base::CancellationToken currentCancellationToken() {
  return currentToken;
}

void checkCancellation() {
  currentToken.throwIfCancelled();
}

}  // namespace engine
