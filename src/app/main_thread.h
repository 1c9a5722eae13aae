#pragma once
// The main thread, as an executor: jobs run on Qt's event loop of the application object, in
// the order they were posted. Work that touches widgets, timers, AppState or typing hops here.
//
//   mainThreadExecutor()->post([] { AppState::shared().isProcessing.set(false); });
//
// Jobs posted while no QCoreApplication exists, or after it is gone, are dropped (there is no
// loop that could run them); a warning says so.

#include <memory>

#include "base/executor.h"

namespace quillo {

// The process-wide main-thread executor.
std::shared_ptr<base::Executor> mainThreadExecutor();

// True on the thread that runs the application's event loop.
bool isMainThread();

}  // namespace quillo
