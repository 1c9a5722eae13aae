#include "engine/audio/result_writers.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "base/checked.h"
#include "base/files.h"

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

// Writes cues for every word (or segment without words) through `cue`. A piece with no text
// (a segment of special tokens only, once they are skipped) gives no cue: players drop an empty
// cue or show it blank, and the numbering of the others stays consecutive.
template <typename Cue>
void forEachCue(const TranscriptionResult& result, Cue&& cue) {
  auto cueWithText = [&](float start, float end, const std::string& text) {
    std::string kept = cueText(text);
    if (!kept.empty()) cue(start, end, kept);
  };
  for (const TranscriptionSegment& segment : result.segments()) {
    if (segment.words && !segment.words->empty()) {
      for (const WordTiming& word : *segment.words) cueWithText(word.start, word.end, word.word);
    } else {
      cueWithText(segment.start, segment.end, segment.text);
    }
  }
}

template <typename Body>
WriteResult writeFile(const std::string& folder, const std::string& name,
                      std::string_view extension, Body&& body) {
  try {
    const std::filesystem::path target = targetPath(folder, name, extension);
    base::writeFileAtomically(target, body());
    return WriteResult(base::fileUrl(target));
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
