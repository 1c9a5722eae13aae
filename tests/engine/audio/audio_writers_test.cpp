/*
 * Checks how a transcription result becomes SRT, VTT and JSON files, and the helpers that shift,
 * compare and merge results. Small builders make segments and results, the writers put them into a
 * temporary folder, and the tests compare the file contents byte for byte; ffprobe gives a second
 * opinion on the number of cues. Writers report failure through the returned WriteResult, whereas
 * the formatting and shifting helpers throw. Most times are binary fractions such as 2.5 or 0.125,
 * so exact comparison of floats works.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/audio/audio_test_files.h"
#include "engine/audio/result_writers.h"
#include "engine/audio/transcription_utilities.h"

namespace engine {
namespace {

using engine_test::TestFolder;

// Binary mode keeps line endings as written. A file that cannot be opened reads as "", just like
// an empty one, so check ok() before comparing.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// No word list and an empty word list are different inputs, hence the optional;
// SubtitleGoldenFiles uses both.
TranscriptionSegment segment(float start, float end, std::string text,
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
  TranscriptionSegment s;
  s.start = start;
  s.end = end;
  s.text = std::move(text);
  s.words = std::move(words);
  return s;
}

std::shared_ptr<TranscriptionResult> resultOf(std::vector<TranscriptionSegment> segments) {
  return std::make_shared<TranscriptionResult>("text", std::move(segments), "en",
                                               TranscriptionTimings());
}

// The cue count ffmpeg finds in a subtitle file.
int ffmpegCueCount(const std::string& path) {
  // ffprobe prints one line per packet, and each cue is a packet. The path stands in single
  // quotes, so it must not contain one.
  const std::string command =
      "ffprobe -v error -show_entries packet=pts -of csv=p=0 '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  int lines = 0;
  for (int c; (c = std::fgetc(pipe)) != EOF;) lines += c == '\n';
  // A missing ffprobe does not make popen fail, since the shell starts anyway; it shows up here as
  // a nonzero exit status and gives -1, which matches no expected count.
  return pclose(pipe) == 0 ? lines : -1;
}

// Hours appear when asked for or once the time reaches 3600 s. Milliseconds are cut, not rounded:
// 2.3f is stored as about 2.29999995 and prints as 299. Negative times become zero, but values
// that are not finite throw.
TEST(ResultWriting, TimeFormat) {
  struct Case {
    float seconds;
    bool hours;
    const char* marker;
    const char* text;
  };
  const Case cases[] = {
      {1.5f, true, ",", "00:00:01,500"},   {1.5f, false, ".", "00:01.500"},
      {3600, false, ".", "01:00:00.000"},  {3599.5f, false, ".", "59:59.500"},
      {61.25f, true, ",", "00:01:01,250"}, {2 * 3600 + 2 * 60 + 5.125f, true, ",", "02:02:05,125"},
      {2.3f, true, ",", "00:00:02,299"},   {-4.5f, true, ",", "00:00:00,000"},
      {0, false, ".", "00:00.000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResultWriting::formatTime(c.seconds, c.hours, c.marker), c.text) << c.seconds;
  }
  EXPECT_THROW(ResultWriting::formatTime(NAN, true, ","), std::invalid_argument);
  EXPECT_THROW(ResultWriting::formatTime(INFINITY, true, ","), std::invalid_argument);
}

// SRT cues carry a number, hours and a comma; VTT cues have no number, a dot, and hours only when
// needed. The leading space of the text is kept, and a line of blanks is dropped like an empty
// one.
TEST(ResultWriting, CueLayouts) {
  EXPECT_EQ(ResultWriting::formatSegment(1, 0, 2.5f, " Hello"),
            "1\n00:00:00,000 --> 00:00:02,500\n Hello\n\n");
  EXPECT_EQ(ResultWriting::formatTiming(0, 2.5f, " Hello"), "00:00.000 --> 00:02.500\n Hello\n\n");
  // An empty line would end the cue early: it is dropped, the other lines stay as they are.
  EXPECT_EQ(ResultWriting::formatTiming(0, 1, " one\n\ntwo\n  \n"),
            "00:00.000 --> 00:01.000\n one\ntwo\n\n");
}

// A segment with words gives one cue per word; one with no list or an empty list gives one cue of
// its own text. SRT numbers run on across segments, 1 to 4. 3725.75 s is 1 h 2 min 5.75 s, so the
// last VTT cue has hours at its end but not at its start.
TEST(ResultWriting, SubtitleGoldenFiles) {
  TestFolder folder;
  auto result = resultOf({
      segment(0, 2.5f, " Hello"),
      segment(2.5f, 4, " two words",
              std::vector<WordTiming>{{" two", {}, 2.5f, 3, 1}, {" words", {}, 3, 4, 1}}),
      segment(4, 3725.75f, " long\n\nline", std::vector<WordTiming>{}),
  });
  WriteSRT srt(folder.root().string());
  WriteVTT vtt(folder.root().string());
  const WriteResult srtWritten = srt.write(*result, "talk");
  const WriteResult vttWritten = vtt.write(*result, "talk");
  ASSERT_TRUE(srtWritten.ok());
  ASSERT_TRUE(vttWritten.ok());
  EXPECT_EQ(srtWritten.value(), "file://" + folder.path("talk.srt"));
  EXPECT_EQ(vttWritten.value(), "file://" + folder.path("talk.vtt"));
  EXPECT_EQ(contents(folder.path("talk.srt")),
            "1\n00:00:00,000 --> 00:00:02,500\n Hello\n\n"
            "2\n00:00:02,500 --> 00:00:03,000\n two\n\n"
            "3\n00:00:03,000 --> 00:00:04,000\n words\n\n"
            "4\n00:00:04,000 --> 01:02:05,750\n long\nline\n\n");
  EXPECT_EQ(contents(folder.path("talk.vtt")),
            "WEBVTT\n\n"
            "00:00.000 --> 00:02.500\n Hello\n\n"
            "00:02.500 --> 00:03.000\n two\n\n"
            "00:03.000 --> 00:04.000\n words\n\n"
            "00:04.000 --> 01:02:05.750\n long\nline\n\n");
  EXPECT_EQ(ffmpegCueCount(folder.path("talk.srt")), 4);
  EXPECT_EQ(ffmpegCueCount(folder.path("talk.vtt")), 4);
}

// A segment of special tokens only has no text once they are skipped; its cue would be empty.
TEST(ResultWriting, PiecesWithoutTextGiveNoCue) {
  TestFolder folder;
  auto result = resultOf({
      segment(0, 0, ""),
      segment(0, 1, " one"),
      segment(1, 2, " \n\t"),
      segment(2, 4, " two words",
              std::vector<WordTiming>{
                  {"", {}, 2, 2.5f, 1}, {" two", {}, 2.5f, 3, 1}, {" ", {}, 3, 3.5f, 1}}),
  });
  ASSERT_TRUE(WriteSRT(folder.root().string()).write(*result, "talk").ok());
  ASSERT_TRUE(WriteVTT(folder.root().string()).write(*result, "talk").ok());
  // Numbers are given only to cues that are written, so they have no gaps. In the last segment the
  // words decide, and just " two" has visible text.
  EXPECT_EQ(contents(folder.path("talk.srt")),
            "1\n00:00:00,000 --> 00:00:01,000\n one\n\n"
            "2\n00:00:02,500 --> 00:00:03,000\n two\n\n");
  EXPECT_EQ(contents(folder.path("talk.vtt")),
            "WEBVTT\n\n"
            "00:00.000 --> 00:01.000\n one\n\n"
            "00:02.500 --> 00:03.000\n two\n\n");
}

// A word whose start and end coincide would be a cue of no length, which players skip: it gets
// room up to the next cue (at most a quarter of a second), or back to the previous one at the
// end of the audio, or joins its neighbour when it has none. JSON keeps the computed times.
TEST(ResultWriting, CuesOfNoLengthGetAVisibleLength) {
  TestFolder folder;
  TranscriptionTimings timings;
  // Marks the end of the audio, beyond which " end" and " tail" at 3.0 cannot be stretched.
  timings.inputAudioSeconds = 3.0;
  const std::vector<WordTiming> words{
      {" hello", {}, 1.125f, 1.125f, 1}, {" there", {}, 1.5f, 1.625f, 1},
      {" a", {}, 1.625f, 1.625f, 1},     {" b", {}, 1.75f, 2.0f, 1},
      {" c", {}, 2.0f, 2.0f, 1},         {" d", {}, 2.0f, 2.5f, 1},
      {" end", {}, 3.0f, 3.0f, 1},
  };
  auto result = std::make_shared<TranscriptionResult>(
      "text",
      std::vector<TranscriptionSegment>{segment(1.125f, 3.0f, " text", words),
                                        segment(3.0f, 3.0f, " tail")},
      "en", timings);
  ASSERT_TRUE(WriteSRT(folder.root().string()).write(*result, "talk").ok());
  // " hello" has 0.375 s before the next cue but takes at most 0.25, ending at 1.375. " a" has
  // 0.125 s and takes it all. " c" sits between cues that meet at 2.0, so it joins " b". " end"
  // grows backwards from 3.0 to 2.75, and " tail", at the same moment, joins it. Eight pieces
  // become six cues.
  EXPECT_EQ(contents(folder.path("talk.srt")),
            "1\n00:00:01,125 --> 00:00:01,375\n hello\n\n"
            "2\n00:00:01,500 --> 00:00:01,625\n there\n\n"
            "3\n00:00:01,625 --> 00:00:01,750\n a\n\n"
            "4\n00:00:01,750 --> 00:00:02,000\n b\n c\n\n"
            "5\n00:00:02,000 --> 00:00:02,500\n d\n\n"
            "6\n00:00:02,750 --> 00:00:03,000\n end\n tail\n\n");
  ASSERT_TRUE(WriteVTT(folder.root().string()).write(*result, "talk").ok());
  EXPECT_EQ(ffmpegCueCount(folder.path("talk.vtt")), 6);
  ASSERT_TRUE(WriteJSON(folder.root().string()).write(*result, "talk").ok());
  EXPECT_NE(contents(folder.path("talk.json")).find("1.125"), std::string::npos);
}

TEST(ResultWriting, EmptyResults) {
  TestFolder folder;
  auto result = resultOf({});
  ASSERT_TRUE(WriteSRT(folder.root().string()).write(*result, "none").ok());
  ASSERT_TRUE(WriteVTT(folder.root().string()).write(*result, "none").ok());
  EXPECT_EQ(contents(folder.path("none.srt")), "");
  EXPECT_EQ(contents(folder.path("none.vtt")), "WEBVTT\n\n");
}

TEST(ResultWriting, JsonHoldsTheWholeResult) {
  TestFolder folder;
  auto result =
      resultOf({segment(0, 1, " hi"),
                segment(1, 2, " there", std::vector<WordTiming>{{" there", {7}, 1, 2, 0.5f}})});
  const WriteResult written = WriteJSON(folder.root().string()).write(*result, "talk");
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), "file://" + folder.path("talk.json"));
  const Json json = Json::parse(contents(folder.path("talk.json")));
  EXPECT_TRUE(json.at("seekTime").is_null());
  EXPECT_EQ(json.at("text"), "text");
  EXPECT_EQ(json.at("language"), "en");
  // Counts the keys of the timings object; adding or removing one means changing this number.
  EXPECT_EQ(json.at("timings").size(), 34u);
  EXPECT_FALSE(json.at("segments")[0].contains("words"));
  EXPECT_EQ(json.at("segments")[1].at("words")[0].at("word"), " there");
  EXPECT_EQ(TranscriptionResult::fromJson(json)->segments(), result->segments());
}

TEST(ResultWriting, FailuresAreReturnedAndLeaveEarlierFilesAlone) {
  TestFolder folder;
  const std::string dir = folder.root().string();
  auto good = resultOf({segment(0, 1, " kept")});
  ASSERT_TRUE(WriteSRT(dir).write(*good, "talk").ok());
  ASSERT_TRUE(WriteVTT(dir).write(*good, "talk").ok());
  ASSERT_TRUE(WriteJSON(dir).write(*good, "talk").ok());
  const std::string srtBefore = contents(folder.path("talk.srt"));
  const std::string jsonBefore = contents(folder.path("talk.json"));

  // The bad time is in the second segment, after a valid first cue, so a writer that wrote
  // straight into the target would already have damaged the earlier file. JSON has no infinity,
  // which is why the ratio below makes that writer fail.
  auto badTime = resultOf({segment(0, 1, " a"), segment(NAN, 2, " b")});
  EXPECT_FALSE(WriteSRT(dir).write(*badTime, "talk").ok());
  EXPECT_FALSE(WriteVTT(dir).write(*badTime, "talk").ok());
  TranscriptionSegment infinite = segment(0, 1, " c");
  infinite.compressionRatio = INFINITY;
  EXPECT_FALSE(WriteJSON(dir).write(*resultOf({infinite}), "talk").ok());
  EXPECT_EQ(contents(folder.path("talk.srt")), srtBefore);
  EXPECT_EQ(contents(folder.path("talk.json")), jsonBefore);

  EXPECT_FALSE(WriteSRT(folder.path("missing")).write(*good, "talk").ok());
  EXPECT_FALSE(WriteJSON(folder.path("missing")).write(*good, "talk").ok());
  // Nothing but the three files is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.root()),
                          std::filesystem::directory_iterator()),
            3);
}

// The seek time moves segment and word times alike, and seek counts it in samples: 1.5 * 16000 =
// 24000. NaN has no sample index, so it throws.
TEST(TranscriptionUtilities, SegmentTimingsMoveWithTheSeekTime) {
  const TranscriptionSegment moved = updateSegmentTimings(
      segment(0, 2, " a", std::vector<WordTiming>{{" a", {}, 0.5f, 1, 1}}), 1.5f);
  EXPECT_EQ(moved.seek, 24000);
  EXPECT_EQ(moved.start, 1.5f);
  EXPECT_EQ(moved.end, 3.5f);
  EXPECT_EQ(moved.words->front().start, 2.0f);
  EXPECT_EQ(moved.words->front().end, 2.5f);
  EXPECT_THROW(updateSegmentTimings(segment(0, 1, ""), NAN), std::overflow_error);
}

TEST(TranscriptionUtilities, FormatsSegmentsAsLines) {
  const std::vector<TranscriptionSegment> segments = {segment(0, 2.5f, " hello")};
  // The second blank after the bracket is the text's own leading space.
  EXPECT_EQ(formatSegments(segments, true), std::vector<std::string>{"[0.00 --> 2.50]  hello"});
  EXPECT_EQ(formatSegments(segments, false), std::vector<std::string>{" hello"});
  EXPECT_TRUE(formatSegments({}, true).empty());
}

// Words follow each other without gaps, one second each; `start` gives two lists different times.
std::vector<WordTiming> words(std::vector<std::string> texts, float start = 0) {
  std::vector<WordTiming> list;
  for (auto& text : texts) {
    list.push_back({std::move(text), {}, start, start + 1, 1});
    start += 1;
  }
  return list;
}

// Case and punctuation are ignored, and a hyphen matches a space, so three words agree. Prefix and
// suffix are both taken from the second list: of its five words, three are common and two are
// left. If nothing agrees the suffix is the whole second list, and the shorter list bounds the
// prefix.
TEST(TranscriptionUtilities, CommonPrefixComparesNormalisedWords) {
  const auto first = words({" Hello,", " well-known", " world", " again"});
  const auto second = words({" hello", " well known", " World!", " more", " words"}, 10);
  const auto prefix = findLongestCommonPrefix(first, second);
  ASSERT_EQ(prefix.size(), 3u);
  EXPECT_EQ(prefix[0].word, " hello");
  EXPECT_EQ(prefix[0].start, 10.0f);  // the second list's times
  const auto suffix = findLongestDifferentSuffix(first, second);
  EXPECT_EQ(suffix.size(), 2u);
  EXPECT_EQ(suffix[0].word, " more");
  EXPECT_EQ(findLongestDifferentSuffix(words({"x"}), second).size(), second.size());
  EXPECT_TRUE(findLongestDifferentSuffix(second, second).empty());
  EXPECT_EQ(findLongestCommonPrefix(words({"a", "b"}), words({"a"})).size(), 1u);
}

// Model loading takes the start value, so that merging 10 and 12 tells a kept 12 from a sum of 22.
std::shared_ptr<const TranscriptionResult> timed(std::string text, std::string language,
                                                 double start, double full, int segmentCount) {
  TranscriptionTimings timings;
  timings.pipelineStart = start;
  timings.fullPipeline = full;
  timings.decodingLoop = 1;
  timings.modelLoading = start;
  timings.encoderSpecializationTime = 3;
  std::vector<TranscriptionSegment> segments(static_cast<std::size_t>(segmentCount));
  return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments),
                                               std::move(language), timings);
}

// The null result counts as empty text between two separators, hence the two blanks. The pipelines
// run 10..15 and 12..17, so together they last 17 - 10 = 7, while decoding loops add up to 2. Ids
// 1 and 2 occur twice: ids are not unique in a merged result.
TEST(TranscriptionUtilities, MergesResults) {
  auto merged = mergeTranscriptionResults(
      {timed("one", "de", 10, 5, 3), nullptr, timed("two", "fr", 12, 5, 2)});
  EXPECT_EQ(merged->text(), "one  two");
  EXPECT_EQ(merged->language(), "de");
  EXPECT_FALSE(merged->seekTime());
  std::vector<std::int64_t> ids;
  for (const auto& s : merged->segments()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 1, 2, 1, 2}));
  const TranscriptionTimings t = merged->timings();
  EXPECT_EQ(t.pipelineStart, 10);
  EXPECT_EQ(t.fullPipeline, 7);
  EXPECT_EQ(t.decodingLoop, 2);
  EXPECT_EQ(t.modelLoading, 12);
  EXPECT_EQ(t.encoderSpecializationTime, 0);

  // Confirmed words replace the joined texts. Passing an empty list still replaces them and gives
  // "", unlike passing no list.
  auto confirmed =
      mergeTranscriptionResults({timed("ignored", "en", 0, 1, 1)}, words({" a", " b"}));
  EXPECT_EQ(confirmed->text(), " a b");
  EXPECT_EQ(
      mergeTranscriptionResults({timed("x", "en", 0, 1, 1)}, std::vector<WordTiming>{})->text(),
      "");

  // Two missing results leave two empty texts joined by one blank, with the language falling back
  // to "en" and the checked timings at 0.
  auto absent = mergeTranscriptionResults({nullptr, nullptr});
  EXPECT_EQ(absent->text(), " ");
  EXPECT_TRUE(absent->segments().empty());
  EXPECT_EQ(absent->language(), "en");
  EXPECT_EQ(absent->timings().pipelineStart, 0);
  EXPECT_EQ(absent->timings().fullPipeline, 0);
  EXPECT_EQ(absent->timings().inputAudioSeconds, 0);
}

}  // namespace
}  // namespace engine
