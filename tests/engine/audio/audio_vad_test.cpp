/*
 * Checks how audio is judged voiced or silent frame by frame, and how those verdicts decide where
 * long audio is cut into chunks. The detector tests use hand-made buffers; the chunker tests run
 * chunkAll either with its default detector or with a scripted one, which makes each cut a number
 * that can be worked out by hand. The last test goes the other way and moves results of separate
 * chunks back to their place in the whole audio. Positions are sample indexes at 16000 per second,
 * and ranges exclude their end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/audio/audio_processor.h"
#include "engine/audio/vad_audio_chunker.h"
#include "engine/audio/voice_activity_detector.h"
#include "engine/core/vevader_error.h"
#include "engine/log_capture.h"

namespace engine {
namespace {

using engine_test::LogCapture;

// A detector that answers with fixed verdicts, whatever the samples: frame i is voiced unless
// `silent` names it. Frames are counted from the start of each call.
class ScriptedVAD final : public VoiceActivityDetector {
 public:
  // Overlap is fixed at 0, so frame i starts at i * frameLength. Indexes in `silent` must not be
  // negative: only the upper bound is checked before use.
  ScriptedVAD(std::int64_t frameLength, std::vector<std::int64_t> silent)
      : VoiceActivityDetector(16000, frameLength, 0), silent_(std::move(silent)) {}
  std::vector<bool> voiceActivity(std::span<const float> samples) const override {
    // Rounds up, so a partial last frame gets a verdict too: 240001 samples in frames of 1600 give
    // 151.
    const auto frames = (static_cast<std::int64_t>(samples.size()) + frameLengthSamples() - 1) /
                        frameLengthSamples();
    std::vector<bool> verdicts(static_cast<std::size_t>(frames), true);
    for (std::int64_t i : silent_) {
      // An index past the end is ignored, because one script serves calls of different lengths.
      if (i < frames) verdicts[static_cast<std::size_t>(i)] = false;
    }
    return verdicts;
  }

 private:
  std::vector<std::int64_t> silent_;
};

// `frames` frames of `length` samples, each loud (0.5) or silent (0) by `voiced`.
std::vector<float> framesOf(std::int64_t length, const std::vector<bool>& voiced) {
  std::vector<float> samples;
  for (bool v : voiced)
    samples.insert(samples.end(), static_cast<std::size_t>(length), v ? 0.5f : 0);
  return samples;
}

TEST(EnergyVAD, OneVerdictPerStartedFrame) {
  const EnergyVAD vad;
  // 16001 samples are ten default frames of 1600 and one sample over, which still earns its own
  // verdict.
  EXPECT_EQ(vad.voiceActivity(std::vector<float>(16001, 0.5f)).size(), 11u);
  EXPECT_TRUE(vad.voiceActivity(std::vector<float>{}).empty());
  EXPECT_TRUE(vad.calculateActiveChunks(std::vector<float>{}).empty());
  // A frame exactly at the threshold is silent.
  EXPECT_EQ(vad.voiceActivity(std::vector<float>(1600, 0.02f)), std::vector<bool>{false});
  EXPECT_EQ(vad.voiceActivity(std::vector<float>(1600, 0.021f)), std::vector<bool>{true});
}

TEST(EnergyVAD, ActiveChunksJoinVoicedFramesAndEndAtTheLastSample) {
  const EnergyVAD vad(16000, 4, 0, 0.02f);
  std::vector<float> samples = framesOf(4, {true, true, false, true});
  // Cuts the last frame from 4 samples to 2, so its range must end at 14 and not at the frame
  // boundary 16. Frames 0 and 1 touch and merge into 0..8; silent frame 2 keeps 12..14 apart.
  samples.resize(14);
  EXPECT_EQ(vad.calculateActiveChunks(samples), (std::vector<IndexRange>{{0, 8}, {12, 14}}));
  EXPECT_EQ(AudioProcessor::calculateNonSilentChunks(framesOf(1600, {false, true, true, false})),
            (std::vector<IndexRange>{{1600, 4800}}));
}

// Ranges here count frames, not samples. Of two equally long runs the first wins, 1..3 in the
// fourth case; in the fifth the later run wins with 2 frames against 1. A run that reaches the end
// of the list counts too.
TEST(EnergyVAD, LongestSilenceIsTheEarliestOfTheLongest) {
  const EnergyVAD vad;
  struct Case {
    std::vector<bool> verdicts;
    std::optional<IndexRange> silence;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{true, true}, std::nullopt},
      {{false}, IndexRange{0, 1}},
      {{true, false, false, true, false, false}, IndexRange{1, 3}},
      {{false, true, false, false}, IndexRange{2, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(vad.findLongestSilence(c.verdicts), c.silence);
}

TEST(EnergyVAD, FramesConvertToSamplesAndSeconds) {
  const EnergyVAD vad;
  EXPECT_EQ(vad.voiceActivityIndexToAudioSampleIndex(10), 16000);
  EXPECT_EQ(vad.voiceActivityIndexToSeconds(10), 1.0f);
  const EnergyVAD fromSeconds = EnergyVAD::fromSeconds(16000, 0.1f, 0, 0.02f);
  EXPECT_EQ(fromSeconds.frameLengthSamples(), 1600);
  EXPECT_EQ(fromSeconds.frameOverlapSamples(), 0);
}

TEST(EnergyVAD, UnusableFramingIsRefused) {
  EXPECT_THROW(EnergyVAD(16000, 0, 0, 0.02f), std::invalid_argument);
  EXPECT_THROW(EnergyVAD(16000, -5, 0, 0.02f), std::invalid_argument);
  EXPECT_THROW(EnergyVAD(16000, 10, -1, 0.02f), std::invalid_argument);
  // 0.00001 s at 16000 Hz is 0.16 of a sample, too short for a frame of even one sample, so it
  // fails like an explicit length of 0.
  EXPECT_THROW(EnergyVAD::fromSeconds(16000, 0.00001f, 0, 0.02f), std::invalid_argument);
  EXPECT_THROW(EnergyVAD::fromSeconds(16000, NAN, 0, 0.02f), std::invalid_argument);
}

TEST(FrameActivity, OverlapWidensEveryFrameButTheLast) {
  // Frames of 1600 with 800 overlap over 16000 samples where only samples 2400..3199 are loud:
  // frame 1 (1600..3999) sees them, and so does frame 0 only through its overlap (0..2399 does
  // not reach 2400), so frame 0 is silent.
  std::vector<float> samples(16000, 0.0f);
  std::fill(samples.begin() + 2400, samples.begin() + 3200, 1.0f);
  const auto verdicts =
      AudioProcessor::calculateVoiceActivityInChunks(samples, 10, 1600, 800, 0.02f);
  // Frame 2 starts at 3200, the first quiet sample after the burst, so it stays silent: overlap
  // reaches forward and not back.
  EXPECT_EQ(verdicts, (std::vector<bool>{false, true, false, false, false, false, false, false,
                                         false, false}));
  // The last frame covers only its own 1600 samples: loudness past 16000 does not exist.
  std::vector<float> tail(16000, 0.0f);
  std::fill(tail.begin() + 14400, tail.end(), 0.03f);
  EXPECT_EQ(AudioProcessor::calculateVoiceActivityInChunks(tail, 10, 1600, 800, 0.02f).back(),
            true);
  // Frames past the samples measure nothing; bad counts and framing are refused.
  EXPECT_EQ(AudioProcessor::calculateVoiceActivityInChunks(tail, 12, 1600, 0, 0.02f).back(), false);
  EXPECT_THROW(AudioProcessor::calculateVoiceActivityInChunks(tail, -1, 1600, 0, 0.02f),
               std::invalid_argument);
  EXPECT_THROW(AudioProcessor::calculateVoiceActivityInChunks(tail, 1, 0, 0, 0.02f),
               std::invalid_argument);
}

std::vector<std::pair<std::int64_t, std::size_t>> shapeOf(const std::vector<AudioChunk>& chunks) {
  std::vector<std::pair<std::int64_t, std::size_t>> shape;
  for (const AudioChunk& chunk : chunks)
    shape.emplace_back(chunk.seekOffsetIndex, chunk.audioSamples.size());
  return shape;
}

// 480000 samples equal the maximum length exactly and need no split, so the clips do not matter,
// although 100 s lies far past the 30 s of audio. Empty audio also yields one chunk, of size 0,
// and not an empty list.
TEST(SilenceChunker, ShortAudioIsOneChunkWhateverTheClips) {
  VADAudioChunker chunker;
  DecodingOptions options;
  options.clipTimestamps = {100.0f, 200.0f};
  const std::vector<float> samples(480000, 0.1f);
  auto chunks = chunker.chunkAll(samples, 480000, options);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].seekOffsetIndex, 0);
  EXPECT_EQ(chunks[0].audioSamples, samples);
  EXPECT_EQ(shapeOf(chunker.chunkAll({}, 480000, std::nullopt)),
            (std::vector<std::pair<std::int64_t, std::size_t>>{{0, 0}}));
}

// With no silence to cut at, a window keeps its full length: 1200000 = 480000 + 480000 + 240000,
// the remainder forming a shorter last chunk.
TEST(SilenceChunker, WithoutSilenceChunksAreWholeWindows) {
  VADAudioChunker chunker(16000, std::make_shared<ScriptedVAD>(1600, std::vector<std::int64_t>{}));
  const std::vector<float> samples(1200000, 0.1f);
  EXPECT_EQ(shapeOf(chunker.chunkAll(samples, 480000, std::nullopt)),
            (std::vector<std::pair<std::int64_t, std::size_t>>{
                {0, 480000}, {480000, 480000}, {960000, 240000}}));
}

// The window 0..480000 is searched from its half, 240000, on. The script marks frame 100 of that
// call as silent, so the cut is 240000 + 100 * 1600 = 400000: a silence of one frame is cut at its
// first sample, not 800 samples later.
TEST(SilenceChunker, CutsInTheMiddleOfTheLongestSilenceOfTheSecondHalf) {
  VADAudioChunker chunker(16000,
                          std::make_shared<ScriptedVAD>(1600, std::vector<std::int64_t>{100}));
  const std::vector<float> samples(1200000, 0.1f);
  const auto chunks = chunker.chunkAll(samples, 480000, std::nullopt);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].seekOffsetIndex, 0);
  EXPECT_EQ(chunks[0].audioSamples.size(), 400000u);
  EXPECT_EQ(chunks[1].seekOffsetIndex, 400000);
  EXPECT_EQ(chunker.splitOnMiddleOfLongestSilence(samples, 0, 480000), 400000);
}

TEST(SilenceChunker, RealSilenceFoundByTheEnergyDetector) {
  // 40 s of tone with a one-second pause at 22 s: the cut lands inside the pause.
  std::vector<float> samples(640000, 0.5f);
  std::fill(samples.begin() + 352000, samples.begin() + 368000, 0.0f);
  VADAudioChunker chunker;
  const auto chunks = chunker.chunkAll(samples, 480000, std::nullopt);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_GE(chunks[1].seekOffsetIndex, 352000);
  EXPECT_LT(chunks[1].seekOffsetIndex, 368000);
  EXPECT_EQ(chunks[0].audioSamples.size() + chunks[1].audioSamples.size(), samples.size());
}

TEST(SilenceChunker, ClipsAndPadding) {
  auto noSilence = std::make_shared<ScriptedVAD>(1600, std::vector<std::int64_t>{});
  VADAudioChunker chunker(16000, noSilence);
  const std::vector<float> samples(600000, 0.1f);
  DecodingOptions options;
  options.clipTimestamps = {0.0f, 1.0f, 2.0f, 30.0f};  // a one-second clip gets no chunk
  // Timestamps are read in pairs: 0..1 s is dropped, and 2..30 s becomes 32000..480000, which is
  // 448000 samples.
  EXPECT_EQ(shapeOf(chunker.chunkAll(samples, 480000, options)),
            (std::vector<std::pair<std::int64_t, std::size_t>>{{32000, 448000}}));
  // A clip whose end lies past the audio is held to it.
  options.clipTimestamps = {20.0f, 100.0f};
  EXPECT_EQ(shapeOf(chunker.chunkAll(samples, 480000, options)),
            (std::vector<std::pair<std::int64_t, std::size_t>>{{320000, 280000}}));
  // A silence cut within the last windowPadding samples leaves the tail without a chunk.
  VADAudioChunker late(16000, std::make_shared<ScriptedVAD>(1600, std::vector<std::int64_t>{147}));
  // The cut is at 240000 + 147 * 1600 = 475200, and the 14800 samples after it are dropped.
  EXPECT_EQ(shapeOf(late.chunkAll(std::vector<float>(490000, 0.1f), 480000, std::nullopt)),
            (std::vector<std::pair<std::int64_t, std::size_t>>{{0, 475200}}));
}

TEST(SilenceChunker, RefusesImpossibleRequests) {
  VADAudioChunker chunker;
  const std::vector<float> samples(600000, 0.1f);
  DecodingOptions options;
  // 50 s is sample 800000, past the 600000 available. A start outside the audio is an error, while
  // an end outside it is tolerated, as in ClipsAndPadding.
  options.clipTimestamps = {50.0f, 60.0f};
  try {
    chunker.chunkAll(samples, 480000, options);
    ADD_FAILURE();
  } catch (const VevaderError& error) {
    EXPECT_EQ(error.kind(), VevaderError::Kind::audioProcessingFailed);
    EXPECT_EQ(error.message(), "startIndex is outside the buffer size");
  }
  EXPECT_THROW(chunker.chunkAll(samples, 0, std::nullopt), VevaderError);
  EXPECT_THROW(chunker.chunkAll(samples, -1, std::nullopt), VevaderError);
  EXPECT_THROW(VADAudioChunker(-1), std::invalid_argument);
}

// One segment holding one word with the same times, so a shift can be checked at both levels. The
// shared pointer lets the caller keep a handle and see changes made in place.
std::shared_ptr<TranscriptionResult> resultWith(float start, float end) {
  TranscriptionSegment segment;
  segment.seek = 0;
  segment.start = start;
  segment.end = end;
  segment.words = std::vector<WordTiming>{{" hi", {1}, start, end, 0.9f}};
  return std::make_shared<TranscriptionResult>(" hi", std::vector<TranscriptionSegment>{segment},
                                               "en", TranscriptionTimings());
}

// Outcomes pair with chunks by index. The failed second chunk is logged and left out, yet the
// third result still shifts by its own offset: 960000 / 16000 = 60 s, so 0.5 becomes 60.5.
// Dropping failures before pairing would wrongly apply 480000.
TEST(SilenceChunker, ResultsShiftByTheirOwnChunksOffset) {
  LogCapture logs(Logging::LogLevel::debug);
  VADAudioChunker chunker;
  const std::vector<AudioChunk> chunks = {{0, {}}, {480000, {}}, {960000, {}}};
  auto first = resultWith(1, 2);
  auto third = resultWith(0.5f, 1.5f);
  const std::vector<ChunkTranscription> outcomes = {
      ChunkTranscription(std::vector<std::shared_ptr<TranscriptionResult>>{first}),
      ChunkTranscription(std::make_exception_ptr(VevaderError::transcriptionFailed("boom"))),
      ChunkTranscription(std::vector<std::shared_ptr<TranscriptionResult>>{third}),
  };
  const auto merged = chunker.updateSeekOffsetsForResults(outcomes, chunks);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], first);
  EXPECT_EQ(first->seekTime(), 0.0f);
  EXPECT_EQ(merged[1], third);
  EXPECT_EQ(third->seekTime(), 60.0f);
  const TranscriptionSegment shifted = third->segments()[0];
  EXPECT_EQ(shifted.seek, 960000);
  EXPECT_EQ(shifted.start, 60.5f);
  EXPECT_EQ(shifted.end, 61.5f);
  EXPECT_EQ(shifted.words->front().start, 60.5f);
  EXPECT_EQ(shifted.words->front().end, 61.5f);
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error transcribing chunk 1: boom"), lines.end());
  EXPECT_THROW(chunker.updateSeekOffsetsForResults(outcomes, {}), std::invalid_argument);
}

}  // namespace
}  // namespace engine
