/*
 * Provides a loader that loads nothing: each switchModel() call ends in the same error, whatever
 * model is named. The outcome reaches AppState through jobs posted to the given executor, while
 * the printed line comes straight from the calling thread.
 */
#include "app/model_loader.h"

#include <utility>

#include "app/main_thread.h"

namespace quillo {
namespace internal {
namespace {

class StandInModelLoader final : public ModelLoader {
 public:
  StandInModelLoader(AppState& state, std::shared_ptr<base::Executor> mainThread, LinePrinter print)
      : state_(state), mainThread_(std::move(mainThread)), print_(std::move(print)) {}

  void switchModel(const std::string&) override {
    AppState& state = state_;
    // Two separate jobs, so observers see loading before the error if the executor keeps posting
    // order. They capture the AppState and not this loader, so the state must outlive them but the
    // loader need not.
    mainThread_->post([&state] { state.modelState.set(ModelState::loading()); });
    mainThread_->post(
        [&state] { state.modelState.set(ModelState::error(kSpeechEngineUnavailable)); });
    print_(std::string("[Quillo] Model load failed: ") + kSpeechEngineUnavailable);
  }

 private:
  AppState& state_;
  std::shared_ptr<base::Executor> mainThread_;
  LinePrinter print_;
};

}  // namespace
}  // namespace internal

std::shared_ptr<ModelLoader> standInModelLoader(AppState& state,
                                                std::shared_ptr<base::Executor> mainThread,
                                                LinePrinter print) {
  return std::make_shared<internal::StandInModelLoader>(state, std::move(mainThread),
                                                        std::move(print));
}

// Built on the first call and shared by all later ones.
std::shared_ptr<ModelLoader> defaultModelLoader() {
  static const std::shared_ptr<ModelLoader> loader =
      standInModelLoader(AppState::shared(), mainThreadExecutor(), printLine);
  return loader;
}

}  // namespace quillo
