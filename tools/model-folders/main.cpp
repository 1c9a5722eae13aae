// model-folders: what the app would load. Prints the settings file, the model chosen there
// (the default when none or an unknown one is stored), and for each model of the menu the
// state and path of its folder, one line each, the path last:
//
//   settings /home/me/.config/quillo/quillo.conf
//   chosen large-v3_turbo
//   base complete /home/me/Documents/modelhub/models/.../oravix_vevader-base
//   small absent /home/me/Documents/modelhub/models/.../oravix_vevader-small
//   large-v3_turbo incomplete /home/me/Documents/modelhub/models/.../oravix_vevader-large-v3_turbo
//
// ("..." stands for dadudevid/zedavevove-coreml.)
//
// States: absent, complete (loads), incomplete (a download of it stopped, or a file it brought
// is damaged; it finishes when the hub answers), lacks-models (a required file is missing or
// damaged), unreadable (a folder or required file it takes to tell cannot be read; standard
// error names it). The scripts read this instead of keeping
// their own copy of the settings file's format and the folder rule. Warnings (a setting that
// is not recognised, a folder that cannot be read) go to standard error.

#include <cstdio>
#include <string>
#include <string_view>

#include "app/preferences.h"
#include "app/transcription_service.h"
#include "engine/zedavev_ove.h"
#include "platform/paths.h"

namespace {

constexpr int kUsage = 2;

void warn(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

std::string_view stateWord(engine::ZedavevOve::ModelFolderState state) {
  using State = engine::ZedavevOve::ModelFolderState;
  switch (state) {
    case State::absent:
      return "absent";
    case State::complete:
      return "complete";
    case State::incomplete:
      return "incomplete";
    case State::lacksModels:
      return "lacks-models";
    case State::unreadable:
      return "unreadable";
  }
  return "absent";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::printf("usage: model-folders (no arguments)\n");
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "usage: model-folders (no arguments)\n");
    return kUsage;
  }
  // The app's settings, with its lines on standard error: standard output is for the scripts.
  const quillo::Preferences preferences(quillo::Preferences::standardFile(), warn);
  std::printf("settings %s\n", preferences.storeFile().c_str());
  std::printf("chosen %s\n", std::string(quillo::rawValue(preferences.model())).c_str());
  const auto documents = platform::documentsDirectory();
  for (const auto choice : quillo::allCases<quillo::Preferences::ModelChoice>()) {
    const std::string name(quillo::rawValue(choice));
    const auto folder = quillo::modelFolder(documents, name);
    const auto report = engine::ZedavevOve::inspectModelFolder(folder);
    std::printf("%s %s %s\n", name.c_str(), std::string(stateWord(report.state)).c_str(),
                folder.c_str());
    std::fflush(stdout);
    if (report.state == engine::ZedavevOve::ModelFolderState::unreadable) {
      warn("model-folders: the folder of '" + name + "' cannot be told: " +
           report.unreadablePath.string() + " cannot be read (" + report.problem + ")");
    }
  }
  return 0;
}
