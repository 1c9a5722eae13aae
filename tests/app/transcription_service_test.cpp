#include "app/transcription_service.h"

#include <gtest/gtest.h>

#include "app_test_support.h"

namespace quillo {
namespace {

TEST(StandInTranscriptionServiceTest, PublishesLoadingThenAnErrorAndPrintsTheFailure) {
  AppState state;
  auto main = std::make_shared<testing::ManualExecutor>();
  std::vector<std::string> lines;
  auto service = standInTranscriptionService(
      state, main, [&](std::string_view line) { lines.emplace_back(line); });
  std::vector<ModelState> seen;
  auto sub = state.modelState.subscribe(main, [&](const ModelState& s) { seen.push_back(s); });

  service->switchModel("base");
  EXPECT_EQ(state.modelState.get(), ModelState::notLoaded()) << "written on the main thread";
  main->drain();
  EXPECT_EQ(seen, (std::vector<ModelState>{ModelState::notLoaded(), ModelState::loading(),
                                           ModelState::error(kSpeechEngineUnavailable)}));
  EXPECT_EQ(lines, std::vector<std::string>{std::string("[Quillo] Model load failed: ") +
                                            kSpeechEngineUnavailable});
}

}  // namespace
}  // namespace quillo
