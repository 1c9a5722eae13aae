#include "engine/audio/result_writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/checked.h"

namespace engine {

namespace internal {
namespace {

constexpr float kSecondsPerHour = 3600;
constexpr float kSecondsPerMinute = 60;
constexpr float kMillisecondsPerSecond = 1000;

std::filesystem::path targetPath(const std::string& folder, const std::string& name,
                                 std::string_view extension) {
  return std::filesystem::path(folder) / (name + std::string(extension));
}

// "file://" and the absolute path, bytes outside the URL path alphabet percent-encoded.
std::string fileUrl(const std::filesystem::path& path) {
  static constexpr std::string_view kKept = "-._~/!$&'()*+,;=:@";
  const std::string text = std::filesystem::absolute(path).lexically_normal().string();
  std::string url = "file://";
  for (unsigned char c : text) {
    if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      url += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      url += escaped;
    }
  }
  return url;
}

[[noreturn]] void failWith(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The permissions of the file being replaced, else those a plain create gives (mkstemp's are
// owner-only). The process's mask is read from /proc, since umask() would change it for every
// thread while asking.
mode_t fileMode(const std::filesystem::path& target) {
  constexpr mode_t kCreateMode = 0666;
  constexpr mode_t kUsualMask = 022;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) return existing.st_mode & 07777;
  mode_t mask = kUsualMask;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) {
      mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      break;
    }
  }
  return kCreateMode & ~mask;
}

// Writes `bytes` to a temporary file beside `target` and renames it over the target, so
// readers see either the old file or the whole new one.
void writeAtomically(const std::filesystem::path& target, const std::string& bytes) {
  std::string temporary =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) failWith(errno, "Cannot create a file in " + target.parent_path().string());
  auto discard = [&](int error, const std::string& what) {
    ::close(fd);
    ::unlink(temporary.c_str());
    failWith(error, what);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) discard(errno, "Cannot write " + target.string());
    written += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, fileMode(target)) != 0 || ::fsync(fd) != 0) {
    discard(errno, "Cannot write " + target.string());
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    failWith(error, "Cannot write " + target.string());
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    failWith(error, "Cannot replace " + target.string());
  }
}

// The cue text without its empty lines, which would end the cue early.
std::string cueText(const std::string& text) {
  std::string kept;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) {
      if (!kept.empty()) kept += '\n';
      kept += line;
    }
    begin = end + 1;
  }
  return kept;
}

// Writes cues for every word (or segment without words) through `cue`.
template <typename Cue>
void forEachCue(const TranscriptionResult& result, Cue&& cue) {
  for (const TranscriptionSegment& segment : result.segments()) {
    if (segment.words && !segment.words->empty()) {
      for (const WordTiming& word : *segment.words) cue(word.start, word.end, word.word);
    } else {
      cue(segment.start, segment.end, segment.text);
    }
  }
}

template <typename Body>
WriteResult writeFile(const std::string& folder, const std::string& name,
                      std::string_view extension, Body&& body) {
  try {
    const std::filesystem::path target = targetPath(folder, name, extension);
    writeAtomically(target, body());
    return WriteResult(fileUrl(target));
  } catch (...) {
    return WriteResult(std::current_exception());
  }
}

}  // namespace
}  // namespace internal

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours,
                                      std::string_view decimalMarker) {
  if (!std::isfinite(seconds)) throw std::invalid_argument("A cue time must be finite");
  if (seconds < 0) seconds = 0;
  const std::int64_t hours = base::toInt64OrThrow(seconds / internal::kSecondsPerHour);
  const auto minutes = static_cast<std::int64_t>(std::fmod(seconds, internal::kSecondsPerHour) /
                                                 internal::kSecondsPerMinute);
  const auto secs = static_cast<std::int64_t>(std::fmod(seconds, internal::kSecondsPerMinute));
  const auto milliseconds =
      static_cast<std::int64_t>((seconds - std::floor(seconds)) * internal::kMillisecondsPerSecond);
  char text[96];
  if (alwaysIncludeHours || hours > 0) {
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(secs));
  } else {
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(minutes),
                  static_cast<long long>(secs));
  }
  char millis[16];
  std::snprintf(millis, sizeof millis, "%03lld", static_cast<long long>(milliseconds));
  return std::string(text) + std::string(decimalMarker) + millis;
}

std::string ResultWriting::formatSegment(std::int64_t index, float start, float end,
                                         const std::string& text) {
  return std::to_string(index) + "\n" + formatTime(start, true, ",") + " --> " +
         formatTime(end, true, ",") + "\n" + internal::cueText(text) + "\n\n";
}

std::string ResultWriting::formatTiming(float start, float end, const std::string& text) {
  return formatTime(start, false, ".") + " --> " + formatTime(end, false, ".") + "\n" +
         internal::cueText(text) + "\n\n";
}

WriteResult WriteJSON::write(const TranscriptionResult& result, const std::string& to,
                             const std::optional<WriterOptions>& /*options*/) {
  constexpr int kIndent = 2;
  return internal::writeFile(outputDir(), to, ".json",
                             [&] { return result.toJson().dump(kIndent) + "\n"; });
}

WriteResult WriteSRT::write(const TranscriptionResult& result, const std::string& to,
                            const std::optional<WriterOptions>& /*options*/) {
  return internal::writeFile(outputDir(), to, ".srt", [&] {
    std::string text;
    std::int64_t index = 1;
    internal::forEachCue(result, [&](float start, float end, const std::string& cue) {
      text += formatSegment(index++, start, end, cue);
    });
    return text;
  });
}

WriteResult WriteVTT::write(const TranscriptionResult& result, const std::string& to,
                            const std::optional<WriterOptions>& /*options*/) {
  return internal::writeFile(outputDir(), to, ".vtt", [&] {
    std::string text = "WEBVTT\n\n";
    internal::forEachCue(result, [&](float start, float end, const std::string& cue) {
      text += formatTiming(start, end, cue);
    });
    return text;
  });
}

}  // namespace engine
