#pragma once
// Writers of finished transcriptions: JSON (the whole result), SRT and WebVTT subtitles. Each
// writer knows one output folder and writes a result into <folder>/<name>.<extension>,
// replacing any earlier file of that name atomically (a temporary file renamed into place), so
// a failed write never leaves a half-written file behind.
//
//   WriteSRT srt("/tmp/out");
//   WriteResult written = srt.write(result, "talk");    // "file:///tmp/out/talk.srt"
//   if (!written.ok()) log(written.error());
//
// Cues: one per word when a segment has words, else one per segment, numbered from 1 across
// the file (SRT) or unnumbered (WebVTT). Cue text is written as stored, leading blanks kept;
// only empty lines inside it are dropped, since an empty line ends a cue.
//
//   SRT:    1\n00:00:00,000 --> 00:00:02,500\n Hello\n\n
//   WebVTT: WEBVTT\n\n00:00.000 --> 00:02.500\n Hello\n\n
//
// Times are 32-bit float seconds; negative times are written as 0 and times that are not
// finite make the write fail.

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/task_group.h"
#include "engine/core/transcription_result.h"

namespace engine {

// Success: the written file's absolute file URL text. Failure: the error.
using WriteResult = base::TaskResult<std::string>;
using WriterOptions = std::map<std::string, std::any>;

class ResultWriting {
 public:
  virtual ~ResultWriting() = default;

  virtual const std::string& outputDir() const = 0;
  // Writes `result` as <outputDir>/<to>.<extension>; never throws. Options are accepted and
  // ignored.
  virtual WriteResult write(const TranscriptionResult& result, const std::string& to,
                            const std::optional<WriterOptions>& options = std::nullopt) = 0;

  // "HH:MM:SS<marker>mmm", hours left out when zero unless asked for; milliseconds truncated.
  // Throws std::invalid_argument for a time that is not finite.
  static std::string formatTime(float seconds, bool alwaysIncludeHours,
                                std::string_view decimalMarker);
  static std::string formatSegment(std::int64_t index, float start, float end,
                                   const std::string& text);
  static std::string formatTiming(float start, float end, const std::string& text);
};

namespace internal {

// What every writer shares: the folder it writes into.
class FolderWriter : public ResultWriting {
 public:
  explicit FolderWriter(std::string outputDir) : outputDir_(std::move(outputDir)) {}
  const std::string& outputDir() const override { return outputDir_; }

 private:
  std::string outputDir_;
};

}  // namespace internal

class WriteJSON final : public internal::FolderWriter {
 public:
  using FolderWriter::FolderWriter;
  WriteResult write(const TranscriptionResult& result, const std::string& to,
                    const std::optional<WriterOptions>& options = std::nullopt) override;
};

class WriteSRT final : public internal::FolderWriter {
 public:
  using FolderWriter::FolderWriter;
  WriteResult write(const TranscriptionResult& result, const std::string& to,
                    const std::optional<WriterOptions>& options = std::nullopt) override;
};

class WriteVTT final : public internal::FolderWriter {
 public:
  using FolderWriter::FolderWriter;
  WriteResult write(const TranscriptionResult& result, const std::string& to,
                    const std::optional<WriterOptions>& options = std::nullopt) override;
};

}  // namespace engine
