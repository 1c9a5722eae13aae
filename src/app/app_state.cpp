#include "app/app_state.h"

#include <memory>

namespace quillo {

AppState& AppState::shared() {
  // Never destroyed: late jobs on other threads may still read it while the process exits.
  static AppState* const instance = std::make_unique<AppState>().release();
  return *instance;
}

}  // namespace quillo
