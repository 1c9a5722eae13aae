#pragma once
// The app's observable run-time state: what the status icon and menu follow.
//
// Each field is a base::Observable: a subscriber gets the current value at once, then every
// change, on the executor it names (the app subscribes on mainThreadExecutor()).
// Invariant: only the main thread writes (the dictation controller writes isRecording,
// isProcessing and recordingError, the transcription service writes modelState); any thread
// may read.
//
//   auto sub = AppState::shared().isRecording.subscribe(mainThreadExecutor(),
//                                                       [](bool on) { syncIcon(); });
//   AppState::shared().modelState.set(ModelState::loading());

#include <string>

#include "app/model_state.h"
#include "base/observable.h"

namespace quillo {

class AppState {
 public:
  // The process-wide state; created on first use, never destroyed.
  static AppState& shared();

  AppState() = default;  // tests make their own
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The microphone is being recorded for a dictation.
  base::Observable<bool> isRecording{false};
  // The final transcription of a dictation is running.
  base::Observable<bool> isProcessing{false};
  // Status of the speech model.
  base::Observable<ModelState> modelState{ModelState::notLoaded()};
  // Why the latest recording could not start; empty once one has started (or before any
  // failed).
  base::Observable<std::string> recordingError{std::string()};
  // A press's start has waited long for the microphone (a sound server stuck) and waits still.
  base::Observable<bool> isWaitingForMicrophone{false};
};

}  // namespace quillo
