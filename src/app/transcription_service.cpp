#include "app/transcription_service.h"

#include <utility>

#include "app/main_thread.h"

namespace quillo {
namespace internal {
namespace {

class StandInTranscriptionService final : public TranscriptionService {
 public:
  StandInTranscriptionService(AppState& state, std::shared_ptr<base::Executor> mainThread,
                              LinePrinter print)
      : state_(state), mainThread_(std::move(mainThread)), print_(std::move(print)) {}

  void switchModel(const std::string&) override {
    AppState& state = state_;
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

std::shared_ptr<TranscriptionService> TranscriptionService::shared() {
  static const std::shared_ptr<TranscriptionService> service =
      standInTranscriptionService(AppState::shared(), mainThreadExecutor(), printLine);
  return service;
}

std::shared_ptr<TranscriptionService> standInTranscriptionService(
    AppState& state, std::shared_ptr<base::Executor> mainThread, LinePrinter print) {
  return std::make_shared<internal::StandInTranscriptionService>(state, std::move(mainThread),
                                                                 std::move(print));
}

}  // namespace quillo
