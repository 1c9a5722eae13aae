#pragma once
// Generated data (model folders, audio) that benchmark runs keep in the temporary folder, so
// later runs skip making it again.
//
//   const auto folder = bench::cachedFolder("quillo_bench_engine_512", [](const auto& into) {
//     ml::writeTestModelFolder(into, options);
//   });
//
// A folder is written under a name of this process's own and takes its final name only once
// complete, with a marker file inside. A run interrupted while writing leaves no folder that
// looks finished; a folder without the marker (an older layout, a damaged or partial one) is
// made again rather than taken. Two runs writing at once each write their own and keep
// whichever was renamed first.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace bench {

namespace internal {
// Present in a cached folder once everything in it has been written.
inline constexpr char kCompleteMarker[] = ".complete";
}  // namespace internal

template <typename Write>
std::filesystem::path cachedFolder(const std::string& name, Write write) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / name;
  if (fs::exists(folder / internal::kCompleteMarker)) return folder;
  const fs::path partial =
      fs::temp_directory_path() / (name + ".partial-" + std::to_string(::getpid()));
  std::error_code ignored;
  fs::remove_all(partial, ignored);
  fs::create_directories(partial);
  write(partial);
  { std::ofstream(partial / internal::kCompleteMarker) << "complete\n"; }
  if (fs::exists(folder / internal::kCompleteMarker)) {
    fs::remove_all(partial, ignored);  // another run finished first
    return folder;
  }
  fs::remove_all(folder, ignored);
  fs::rename(partial, folder, ignored);
  if (ignored) fs::remove_all(partial, ignored);
  return folder;
}

}  // namespace bench
