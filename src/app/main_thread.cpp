#include "app/main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QtGlobal>
#include <functional>
#include <mutex>
#include <utility>

namespace quillo {
namespace internal {
namespace {

// The application object while it is safe to post to: set when it is constructed, cleared by
// a post routine at the start of its destruction. Worker threads (a model load still running
// at quit) therefore never post to an application that is being torn down.
std::mutex gAppMutex;
QCoreApplication* gApp = nullptr;

void onApplicationEnding() {
  std::lock_guard lock(gAppMutex);
  gApp = nullptr;
}

void onApplicationStarted() {
  {
    std::lock_guard lock(gAppMutex);
    gApp = QCoreApplication::instance();
  }
  qAddPostRoutine(onApplicationEnding);
}
Q_COREAPP_STARTUP_FUNCTION(onApplicationStarted)

// Posts to the application object, so jobs run on the thread of its event loop in FIFO order.
class QtMainThreadExecutor final : public base::Executor {
 public:
  void post(std::function<void()> job) override {
    std::lock_guard lock(gAppMutex);
    if (gApp == nullptr) {
      qWarning("[Quillo] main-thread job dropped: no application object");
      return;
    }
    QMetaObject::invokeMethod(gApp, std::move(job), Qt::QueuedConnection);
  }
};

}  // namespace
}  // namespace internal

std::shared_ptr<base::Executor> mainThreadExecutor() {
  static const std::shared_ptr<base::Executor> executor =
      std::make_shared<internal::QtMainThreadExecutor>();
  return executor;
}

bool isMainThread() {
  std::lock_guard lock(internal::gAppMutex);
  return internal::gApp != nullptr && QThread::currentThread() == internal::gApp->thread();
}

}  // namespace quillo
