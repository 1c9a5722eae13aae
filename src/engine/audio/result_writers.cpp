#include "engine/audio/result_writers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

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

// The shortest cue a subtitle file holds: a word whose computed start and end coincide (its
// alignment gave it no frames of its own, or it was clamped at the end of the audio) would be
// a cue of no length, which players skip. A quarter of a second is long enough to be shown,
// and exact in a float, so a lengthened cue ends on the millisecond it was meant to.
constexpr float kMinimumCueSeconds = 0.25f;

struct Cue {
  float start;
  float end;
  std::string text;
};

// The millisecond a time is written as (formatTime truncates).
std::int64_t writtenMillisecond(float seconds) {
  return static_cast<std::int64_t>(std::floor(std::max(seconds, 0.0f) * kMillisecondsPerSecond));
}

bool visible(const Cue& cue) {
  return writtenMillisecond(cue.end) > writtenMillisecond(cue.start);
}

// Gives every cue shorter than kMinimumCueSeconds more room where there is some: forward up to
// the next cue's start (or the end of the audio), else back to the previous cue's end. A cue
// with no room either way (it starts where its neighbours touch) joins the previous cue, or
// the next one. The result's own times are left as computed; only the written cues change.
void lengthenShortCues(std::vector<Cue>& cues, double audioSeconds) {
  std::vector<Cue> kept;
  kept.reserve(cues.size());
  for (std::size_t i = 0; i < cues.size(); ++i) {
    Cue cue = std::move(cues[i]);
    if (cue.end - cue.start < kMinimumCueSeconds) {
      float room = cue.start + kMinimumCueSeconds;
      if (i + 1 < cues.size() && cues[i + 1].start >= cue.start) {
        room = std::min(room, cues[i + 1].start);
      }
      // Where the audio is known to reach past the cue, the cue stays inside it.
      if (audioSeconds >= cue.end) room = std::min(room, static_cast<float>(audioSeconds));
      cue.end = std::max(cue.end, room);
      if (!visible(cue)) {
        const float earliest = kept.empty() ? 0.0f : std::min(kept.back().end, cue.start);
        cue.start = std::max(earliest, cue.end - kMinimumCueSeconds);
      }
    }
    if (visible(cue)) {
      kept.push_back(std::move(cue));
    } else if (!kept.empty()) {
      kept.back().text += "\n" + cue.text;
      kept.back().end = std::max(kept.back().end, cue.end);
    } else if (i + 1 < cues.size()) {
      cues[i + 1].text = cue.text + "\n" + cues[i + 1].text;
      cues[i + 1].start = std::min(cues[i + 1].start, cue.start);
    } else {
      kept.push_back(std::move(cue));  // a lone cue at time zero of a result without audio
    }
  }
  cues = std::move(kept);
}

// The cues of every word (or segment without words), in order. A piece with no text (a
// segment of special tokens only, once they are skipped) gives no cue: players drop an empty
// cue or show it blank, and the numbering of the others stays consecutive.
std::vector<Cue> cuesOf(const TranscriptionResult& result) {
  std::vector<Cue> cues;
  auto cueWithText = [&](float start, float end, const std::string& text) {
    std::string kept = cueText(text);
    if (!kept.empty()) cues.push_back({start, end, std::move(kept)});
  };
  for (const TranscriptionSegment& segment : result.segments()) {
    if (segment.words && !segment.words->empty()) {
      for (const WordTiming& word : *segment.words) cueWithText(word.start, word.end, word.word);
    } else {
      cueWithText(segment.start, segment.end, segment.text);
    }
  }
  lengthenShortCues(cues, result.timings().inputAudioSeconds);
  return cues;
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
    for (const internal::Cue& cue : internal::cuesOf(result)) {
      text += formatSegment(index++, cue.start, cue.end, cue.text);
    }
    return text;
  });
}

WriteResult WriteVTT::write(const TranscriptionResult& result, const std::string& to,
                            const std::optional<WriterOptions>& /*options*/) {
  return internal::writeFile(outputDir(), to, ".vtt", [&] {
    std::string text = "WEBVTT\n\n";
    for (const internal::Cue& cue : internal::cuesOf(result)) {
      text += formatTiming(cue.start, cue.end, cue.text);
    }
    return text;
  });
}

}  // namespace engine
