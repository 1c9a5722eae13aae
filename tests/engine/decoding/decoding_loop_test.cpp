/*
 * Runs decoding passes against a decoder whose predictions come from a script, and checks what it
 * was fed, what came back and what was left in the caches. The usual path is to set options and
 * script on a fixture, build the inputs (prepare, then prefill, which writes the prompt) and
 * decode with a greedy sampler. Prefill and decoding change the inputs in place, so the tests can
 * inspect the same object afterwards. The later tests check prompt building, cache copies, the
 * debug dump and language detection without a full pass.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "decoding_scripted_decoder.h"
#include "engine/core/vevader_error.h"
#include "engine/log_capture.h"

namespace engine {
namespace {

using namespace engine_test;

// Options are read when inputs() and decode() run, so a test must set them before those calls. The
// decoder records what it is fed and moves on through its script from one call to the next.
struct Fixture {
  std::shared_ptr<ScriptedDecoder> decoder = std::make_shared<ScriptedDecoder>();
  std::shared_ptr<VevaderTokenizerWrapper> tokenizer =
      makeTokenizer({{1, " one"}, {2, " two"}, {3, " three"}});
  DecodingOptions options;

  Fixture() {
    decoder->setTokenizer(tokenizer);
    decoder->setIsModelMultilingual(true);
  }
  // Prefill works on the prepared inputs through the shared pointer. With default options the
  // prompt grows from kStart alone to four tokens: start, language, task and first timestamp.
  std::shared_ptr<DecodingInputs> inputs() {
    auto prepared = decoder->prepareDecoderInputs({kStart});
    decoder->prefillDecoderInputs(prepared, options);
    return prepared;
  }
  DecodingResult decode(DecodingInputs& in, float temperature = 0.0f,
                        const TranscriptionCallback& callback = nullptr) {
    // The sampler gets the temperature in half precision, so it holds a slightly different number
    // from the float passed in.
    GreedyTokenSampler sampler(ml::Half(temperature), kEnd, options);
    return decoder->decodeText(encoderOutput(), in, sampler, options, callback);
  }
};

// Matches a whole line and not a part of one, so any change in a log message's wording or spacing
// fails the tests that look for it.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line == text) return true;
  }
  return false;
}

TEST(DecodingLoop, FeedsThePromptThenItsOwnPredictions) {
  Fixture f;
  // Predictions of the prompt steps are not kept, except that a timestamp predicted at the
  // last-but-one slot replaces the prompt's own timestamp.
  f.decoder->script = {{2}, {3}, {kTime + 5}, {1}, {kTime + 10}, {kEnd}};
  auto in = f.inputs();
  LogCapture logs(Logging::LogLevel::debug);
  DecodingResult r = f.decode(*in);
  // The 2 and 3 predicted first are dropped, since the prompt fills slots 1 and 2. Step 2 predicts
  // kTime + 5, which takes slot 3 and is fed at position 3. The closing kEnd is the seventh token
  // but is never fed, so there are six steps.
  EXPECT_EQ(f.decoder->fedTokens,
            (std::vector<std::int64_t>{kStart, kEnglish, kTranscribe, kTime + 5, 1, kTime + 10}));
  EXPECT_EQ(f.decoder->fedPositions, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(r.tokens, (std::vector<std::int64_t>{kStart, kEnglish, kTranscribe, kTime + 5, 1,
                                                 kTime + 10, kEnd}));
  EXPECT_EQ(r.language, "en");
  EXPECT_FALSE(r.fallback.has_value());
  auto lines = logs.lines();
  EXPECT_TRUE(
      contains(lines, "Forcing prompt tokenIndex: 0, token: 50258, text: <|startoftranscript|>"));
  // Timestamps are 0.02 s apart, so kTime + 5 reads as 0.10.
  EXPECT_TRUE(contains(lines, "Skipping prompt tokenIndex: 3, token: 50369, text: <|0.10|>"));
  // The cache holds each step's keys at its own position; the alignment row is one below.
  EXPECT_EQ(in->keyCache().value({0, 0, 0, 4}), 5.0);
  // Position 4 holds key 5 and position 2 holds value -3, so a write to the wrong position would
  // show. The alignment row of position 4 lands in row 5, and row 0 stays zero.
  EXPECT_EQ(in->valueCache().value({0, 3, 0, 2}), -3.0);
  EXPECT_EQ(in->alignmentWeights().value({5, 0}), 5.0);
  EXPECT_EQ(in->alignmentWeights().value({0, 0}), 0.0);
  // A finished pass must take its entry out of the early-stop state, which would otherwise grow
  // with each pass.
  EXPECT_EQ(f.decoder->earlyStopActor().size(), 0u);
}

TEST(DecodingLoop, PrefilledPassStartsAfterThePrefilledPositions) {
  Fixture f;
  f.decoder->script = {{1}, {kEnd}};
  auto in = f.inputs();
  in->reset(3, 224);  // as a prefill of three positions leaves the inputs
  DecodingResult r = f.decode(*in);
  // The script goes by call and not by position: its first entry answers the first step made, here
  // at position 3. That step feeds the last prompt token, and its prediction becomes slot 4.
  EXPECT_EQ(f.decoder->fedPositions.front(), 3);
  EXPECT_EQ(f.decoder->fedTokens.front(), kTime);
  EXPECT_EQ(r.tokens, (std::vector<std::int64_t>{kStart, kEnglish, kTranscribe, kTime, 1, kEnd}));
}

TEST(DecodingLoop, UnlikelyFirstTokenStopsAndAsksForFallback) {
  Fixture f;
  f.options.usePrefillPrompt = false;
  f.options.withoutTimestamps = true;
  f.decoder->script = {{1, 0.0f}};  // flat logits: ln(1/V) is far below -1.5
  // Without the prefill call the prompt is kStart alone, so the very first prediction is already a
  // sampled token and is held against the threshold.
  auto in = f.decoder->prepareDecoderInputs({kStart});
  DecodingResult r = f.decode(*in);
  ASSERT_TRUE(r.fallback);
  EXPECT_TRUE(r.fallback->needsFallback);
  EXPECT_EQ(r.fallback->fallbackReason, "firstTokenLogProbThreshold");
  // The pass stops before a first-token time is noted, and the single call shows that no further
  // step ran.
  EXPECT_EQ(r.timings->firstTokenTime, TranscriptionTimings::kNotYet);
  EXPECT_EQ(f.decoder->calls, 1);
}

TEST(DecodingLoop, ResultFieldsFromOptionsAndSampler) {
  Fixture f;
  f.options.language = "fr";
  f.options.temperatureFallbackCount = 0;
  // The first three predictions fall on prompt slots. kTranscribe is not a timestamp, so it does
  // not replace the prompt's kTime and the text shows 0.00. Slot 1 keeps the French token from the
  // options although the script predicts kEnglish.
  f.decoder->script = {{kStart}, {kEnglish}, {kTranscribe}, {1}, {kTime + 3}, {kEnd}};
  auto in = f.inputs();
  DecodingResult r = f.decode(*in, 0.2f);
  EXPECT_EQ(r.language, "fr");
  EXPECT_EQ(r.languageProbs, (std::map<std::string, float>{{"fr", 0.0f}}));
  EXPECT_EQ(r.temperature, 0.2f);  // the sampler holds 0.19995...
  // Prompt tokens have entries too, which keeps the two lists parallel by index.
  EXPECT_EQ(r.tokenLogProbs.size(), r.tokens.size());
  EXPECT_EQ(r.text, "<|startoftranscript|><|fr|><|transcribe|><|0.00|> one<|0.06|><|endoftext|>");
}

TEST(DecodingLoop, SampleLengthBoundsThePass) {
  Fixture f;
  f.options.sampleLength = 10;
  f.options.withoutTimestamps = true;
  f.decoder->script = std::vector<ScriptStep>(50, ScriptStep{1});
  auto in = f.inputs();
  f.decode(*in);
  // The script never predicts an end, so the length alone stops the pass: ten steps are positions
  // 0 to 9, prompt steps included.
  EXPECT_EQ(f.decoder->fedPositions.back(), 9);
}

TEST(DecodingLoop, SmallCacheBoundsThePassInsideItsArrays) {
  Fixture f;
  f.decoder->cacheLength = 6;
  f.options.withoutTimestamps = true;
  f.decoder->script = std::vector<ScriptStep>(50, ScriptStep{1});
  auto in = f.inputs();
  LogCapture logs(Logging::LogLevel::debug);  // debugCaches reads inside the small arrays
  DecodingResult r = f.decode(*in);
  EXPECT_EQ(f.decoder->fedPositions.back(), 4);  // position 5 would write mask position 6
  // No step predicts kEnd, so the pass adds it itself when the cache runs out.
  EXPECT_EQ(r.tokens.back(), kEnd);
}

TEST(DecodingLoop, FalseAnswerStopsTheWindowAndNoCallbackOutlivesThePass) {
  Fixture f;
  f.options.withoutTimestamps = true;
  f.decoder->script = std::vector<ScriptStep>(200, ScriptStep{1});
  // Slow steps so that the answers arrive while the pass runs.
  f.decoder->beforeStep = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  std::atomic<int> calls{0};
  // Set once decode has returned, so a callback that sees it true ran too late. The callback
  // refers to this test's locals, and a late call could touch objects that are gone.
  std::atomic<bool> returned{false};
  std::atomic<bool> lateCall{false};
  TranscriptionCallback callback = [&](const TranscriptionProgress&) -> std::optional<bool> {
    if (returned) lateCall = true;
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  };
  auto in = f.inputs();
  LogCapture logs(Logging::LogLevel::debug);
  DecodingResult r = f.decode(*in, 0.0f, callback);
  returned = true;
  // Longer than one 5 ms callback, so that a call still pending has time to show itself before the
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(lateCall);
  // The script could go on for 200 steps, so fewer than 50 tokens shows that a false answer cut
  // the pass short.
  EXPECT_LT(r.tokens.size(), 50u);
  EXPECT_EQ(f.decoder->earlyStopActor().size(), 0u);
  int stops = 0;
  for (const auto& line : logs.lines()) stops += line == "Early stopping";
  // More than one callback may answer false before the loop stops, so the count is not fixed; one
  // stop per call is the upper bound.
  EXPECT_GE(stops, 1);
  EXPECT_LE(stops, calls.load());
}

TEST(DecodingLoop, AnErrorMidPassStillRemovesTheFlagAndDrainsCallbacks) {
  Fixture f;
  f.options.withoutTimestamps = true;
  f.decoder->script = std::vector<ScriptStep>(20, ScriptStep{1});
  // Step 6 lies past the four prompt tokens, so the throw comes in the middle of the pass and the
  // clean-up has to happen while the exception leaves decode.
  f.decoder->beforeStep = [](int step) {
    if (step == 6) throw std::runtime_error("model failed");
  };
  std::atomic<bool> returned{false};
  std::atomic<bool> lateCall{false};
  TranscriptionCallback callback = [&](const TranscriptionProgress&) -> std::optional<bool> {
    if (returned) lateCall = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Answering true lets the pass go on, so the throw is what ends it.
    return true;
  };
  auto in = f.inputs();
  EXPECT_THROW(f.decode(*in, 0.0f, callback), std::runtime_error);
  returned = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(lateCall);
  EXPECT_EQ(f.decoder->earlyStopActor().size(), 0u);
}

TEST(DecodingLoop, FiltersOfAPass) {
  Fixture f;
  f.options.suppressBlank = true;
  f.options.supressTokens = {kEnd, kTime, 7};
  f.options.maxInitialTimestamp = 1.0f;
  // The list is checked by index, so its order matters: blank, suppressed tokens, timestamp rules.
  // The blank filter must take the 4 and not the 3.
  auto filters = f.decoder->createLogitsFilters(f.options, 3, 4, *f.tokenizer);
  ASSERT_EQ(filters.size(), 3u);
  auto* blank = dynamic_cast<const SuppressBlankFilter*>(filters[0].get());
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->sampleBegin(), 4);  // the prompt length, where the first token is sampled
  auto* suppress = dynamic_cast<const SuppressTokensFilter*>(filters[1].get());
  ASSERT_TRUE(suppress);
  // kEnd and kTime are dropped from the list. Masking kEnd throughout would leave the model no way
  // to end the text.
  EXPECT_EQ(suppress->suppressTokens(), std::vector<std::int64_t>{7});
  auto* rules = dynamic_cast<const TimestampRulesFilter*>(filters[2].get());
  ASSERT_TRUE(rules);
  // 1.0 s at 0.02 s per timestamp gives index 50.
  EXPECT_EQ(rules->maxInitialTimestampIndex(), 50);
  f.options.withoutTimestamps = true;
  f.options.suppressBlank = false;
  f.options.supressTokens = {};
  // With timestamps and blank suppression off and no tokens listed, no filter is built, so an
  // empty list is a valid outcome.
  EXPECT_TRUE(f.decoder->createLogitsFilters(f.options, 0, 4, *f.tokenizer).empty());
}

TEST(DecodingLoop, BlankSuppressionFiresAtTheFirstSampledTokenOfAPrefilledPass) {
  Fixture f;
  f.options.suppressBlank = true;
  f.options.withoutTimestamps = true;
  f.decoder->script = {{220}, {1}, {kEnd}};  // the model wants a blank first
  auto in = f.inputs();
  // Three positions are prefilled but the prompt has four tokens, so the first sampled token lands
  // in slot 4. A blank filter set to 3 would miss it, since it acts on an exact count and the
  // first step already has four tokens.
  in->reset(3, 224);
  DecodingResult r = f.decode(*in);
  EXPECT_NE(r.tokens[4], 220);
}

TEST(DecodingInputs, PrepareAndPrefillWithoutAModel) {
  Fixture f;
  TextDecoder bare;
  EXPECT_THROW(bare.prepareDecoderInputs({kStart}), VevaderError);
  auto in = f.decoder->prepareDecoderInputs({kStart});
  // In fresh inputs position 0 is marked as the next to be written, while position 1 is still
  // hidden by the padding value.
  EXPECT_EQ(in->kvCacheUpdateMask().value(0), 1);
  EXPECT_EQ(in->decoderKeyPaddingMask().value(1), -10000);
  // Half-precision values of this size are 8 apart and 10000 is 1250 times 8, so -10000 is held
  // exactly and the masks can be compared with the plain integer.
  EXPECT_EQ(ml::Half(-10000.0f).bits(), 0xF0E2);
  f.decoder->setTokenizer(nullptr);
  EXPECT_THROW(f.decoder->prefillDecoderInputs(in, f.options), VevaderError);
}

TEST(DecodingInputs, PromptsFromOptions) {
  Fixture f;
  struct Case {
    const char* name;
    bool multilingual;
    std::function<void(DecodingOptions&)> set;
    std::vector<std::int64_t> prompt;
  };
  std::vector<std::int64_t> long150(150);
  for (std::size_t i = 0; i < long150.size(); ++i) long150[i] = static_cast<std::int64_t>(i);
  long150[140] = kTime;  // special ids inside the kept part are dropped
  // Of the 150 tokens the last 111 are kept, ids 39 to 149, which makes 112 with kPrevious.
  // Trimming comes before special ids are dropped: the other order would have kept 38 as well.
  std::vector<std::int64_t> expectedPrevious{kPrevious};
  for (std::int64_t i = 39; i < 150; ++i) {
    if (i != 140) expectedPrevious.push_back(i);
  }
  expectedPrevious.insert(expectedPrevious.end(), {kStart, kEnglish, kTranscribe, kTime});
  std::vector<std::int64_t> expectedPrefix{kStart, kNoTimestamps};
  std::vector<std::int64_t> prefix200(200, 9);
  // The prefix is cut from 200 tokens to 112 and goes at the very end of the prompt, after
  // kNoTimestamps.
  expectedPrefix.insert(expectedPrefix.end(), 112, 9);
  const Case cases[] = {
      {"defaults", true, [](DecodingOptions&) {}, {kStart, kEnglish, kTranscribe, kTime}},
      {"german translation",
       true,
       [](DecodingOptions& o) {
         o.language = "de";
         o.task = DecodingTask::translate;
       },
       {kStart, kEnglish + 2, kTranslate, kTime}},
      {"unknown language",
       true,
       [](DecodingOptions& o) { o.language = "xx"; },
       {kStart, kEnglish, kTranscribe, kTime}},
      {"english-only without timestamps",
       false,
       [](DecodingOptions& o) { o.withoutTimestamps = true; },
       {kStart, kNoTimestamps}},
      {"150 prompt tokens", true, [&](DecodingOptions& o) { o.promptTokens = long150; },
       expectedPrevious},
      {"empty prompt tokens",
       true,
       [](DecodingOptions& o) { o.promptTokens = std::vector<std::int64_t>{}; },
       {kPrevious, kStart, kEnglish, kTranscribe, kTime}},
      {"200 prefix tokens", false,
       [&](DecodingOptions& o) {
         o.withoutTimestamps = true;
         o.prefixTokens = prefix200;
       },
       expectedPrefix},
  };
  for (const Case& c : cases) {
    DecodingOptions options;
    c.set(options);
    // All cases share one decoder, so the flag is set anew for each, and new inputs keep one
    // case's prompt out of the next.
    f.decoder->setIsModelMultilingual(c.multilingual);
    auto in = f.decoder->prepareDecoderInputs({kStart});
    f.decoder->prefillDecoderInputs(in, options);
    EXPECT_EQ(in->initialPrompt(), c.prompt) << c.name;
  }
  auto in = f.decoder->prepareDecoderInputs({kStart});
  // With no options at all, prefill leaves the prompt as it was prepared.
  f.decoder->prefillDecoderInputs(in, std::nullopt);
  EXPECT_EQ(in->initialPrompt(), std::vector<std::int64_t>{kStart});
}

// A prefill model that answers three positions and records its inputs.
class PrefillingDecoder : public ScriptedDecoder {
 public:
  // Length of the answer along the position axis; raised to 224 later to fill the whole cache.
  std::int64_t positions = 3;
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
  std::optional<DecodingCache> prefillKVCache(const ml::MultiArray& task,
                                              const ml::MultiArray& language) override {
    // Noted on every call, so the size of the list also tells how often the prefill was asked.
    asked.emplace_back(static_cast<std::int64_t>(task.value(0)),
                       static_cast<std::int64_t>(language.value(0)));
    ml::MultiArray keys({1, embed, 1, positions}, ml::MultiArrayDataType::float16);
    // Keys get 7 and values 8, so that mixing up the two arrays would show in the cache.
    keys.fill(7);
    ml::MultiArray values({1, embed, 1, positions}, ml::MultiArrayDataType::float16);
    values.fill(8);
    return DecodingCache{keys, values, std::nullopt};
  }
};

TEST(DecodingInputs, PrefillCacheFillsPositionsAndOpensTheMasks) {
  auto decoder = std::make_shared<PrefillingDecoder>();
  decoder->setTokenizer(makeTokenizer());
  decoder->setIsModelMultilingual(true);
  decoder->setPrefillData(std::make_shared<ModelSlot>());
  DecodingOptions options;
  options.language = "de";
  options.task = DecodingTask::translate;
  auto in = decoder->prepareDecoderInputs({kStart});
  decoder->prefillDecoderInputs(in, options);
  // Translation goes in as task 1 and the language as its token id, kEnglish + 2 for German.
  EXPECT_EQ(decoder->asked,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, kEnglish + 2}}));
  EXPECT_EQ(in->cacheLength().value(0), 3);
  for (std::int64_t j = 0; j < 224; ++j) {
    // With positions 0 to 2 filled, the next write goes to 3. The update mask marks that one
    // alone, while the padding mask is open for the filled positions and the one about to be
    // written.
    EXPECT_EQ(in->kvCacheUpdateMask().value(j), j == 3 ? 1 : 0) << j;
    EXPECT_EQ(in->decoderKeyPaddingMask().value(j), j <= 3 ? 0 : -10000) << j;
  }
  EXPECT_EQ(in->keyCache().value({0, 1, 0, 2}), 7);
  EXPECT_EQ(in->keyCache().value({0, 1, 0, 3}), 0);

  // Prompt tokens (even none) switch the prefill off; a prefill as long as the cache keeps
  // every mask write inside the masks.
  options.promptTokens = std::vector<std::int64_t>{};
  decoder->prefillDecoderInputs(decoder->prepareDecoderInputs({kStart}), options);
  EXPECT_EQ(decoder->asked.size(), 1u);
  // An empty list still counts as given, so the option must be cleared altogether to get the
  // prefill back.
  options.promptTokens.reset();
  decoder->positions = 224;
  auto full = decoder->prepareDecoderInputs({kStart});
  decoder->prefillDecoderInputs(full, options);
  EXPECT_EQ(full->cacheLength().value(0), 224);
  // All 224 positions are filled, so there is no next one to mark and the last entry stays 0.
  EXPECT_EQ(full->kvCacheUpdateMask().value(223), 0);
}

TEST(CacheUpdates, CopiesStayInTheirPlaceAndInsideTheArrays) {
  ml::MultiArray keys({1, 4, 1, 8}, ml::MultiArrayDataType::float16);
  ml::MultiArray values({1, 4, 1, 8}, ml::MultiArrayDataType::float16);
  ml::MultiArray slice({1, 4, 1, 1}, ml::MultiArrayDataType::float16);
  slice.fill(5);
  // The slice is one position wide, so index 3 alone changes in each of the four channels.
  TextDecoding::updateKVCache(keys, slice, values, slice, 3);
  for (std::int64_t c = 0; c < 4; ++c) {
    for (std::int64_t p = 0; p < 8; ++p) EXPECT_EQ(keys.value({0, c, 0, p}), p == 3 ? 5 : 0);
  }
  ml::MultiArray two({1, 4, 1, 2}, ml::MultiArrayDataType::float16);
  two.fill(6);
  TextDecoding::updateKVCache(keys, two, values, two, 7);  // position 8 does not exist
  // The slice is two wide and starts at the last position, so its first column is copied and its
  // second is dropped.
  EXPECT_EQ(values.value({0, 2, 0, 7}), 6);
  // Padded rows: the values land at the strided positions.
  ml::MultiArray padded({1, 4, 1, 8}, ml::MultiArrayDataType::float16, {64, 16, 16, 1});
  // Rows are 8 long but 16 apart, so channel 3, position 6 sits at 3 * 16 + 6 = 54; packed rows
  // would put it at 30. Positions 5 and 6 are written and 4 is not.
  TextDecoding::updateKVCache(padded, two, padded, two, 5);
  EXPECT_EQ(padded.value({0, 3, 0, 6}), 6);
  EXPECT_EQ(padded.value({0, 3, 0, 4}), 0);

  ml::MultiArray alignment({4, 3}, ml::MultiArrayDataType::float16);
  ml::MultiArray row({1, 3}, ml::MultiArrayDataType::float16);
  row.fill(2);
  // The row goes one below the given index: index 0 fills row 1 and leaves row 0 alone.
  TextDecoding::updateAlignmentWeights(alignment, row, 0);
  EXPECT_EQ(alignment.value({1, 2}), 2);
  EXPECT_EQ(alignment.value({0, 2}), 0);
  TextDecoding::updateAlignmentWeights(alignment, row, 3);  // row 4 does not exist
  EXPECT_EQ(alignment.value({3, 0}), 0);
}

TEST(DebugCaches, RowsUpToPrefillPlusFourWithinTheCache) {
  Fixture f;
  auto in = f.inputs();
  {
    LogCapture logs(Logging::LogLevel::debug);
    TextDecoder::debugCaches(*in, 0, 2);
    // Three heading lines, then one row for each of 2 + 4 positions.
    EXPECT_EQ(logs.lines().size(), 3u + 6u);
    EXPECT_EQ(logs.lines()[1], "Cache Length:  0 Input Token:    0");
  }
  {
    LogCapture logs(Logging::LogLevel::debug);
    TextDecoder::debugCaches(*in, 0, 300);
    // 300 + 4 rows would run past the cache, so the dump stops at its 224 positions.
    EXPECT_EQ(logs.lines().size(), 3u + 224u);
  }
  {
    LogCapture logs(Logging::LogLevel::info);
    TextDecoder::debugCaches(*in, 0, 2);
    EXPECT_TRUE(logs.lines().empty());
  }
}

TEST(LanguageDetection, PicksTheBestLanguageTokenAndBuildsItsFilterOnce) {
  Fixture f;
  // The two entries answer the two detectLanguage calls in turn.
  f.decoder->script = {{0, 50.0f}, {kEnglish + 2}};
  auto in = f.decoder->prepareDecoderInputs({kStart});
  GreedyTokenSampler sampler(ml::Half(0.0f), kEnd, f.options);
  // Token 0 has the highest logit of all, but only language tokens are open.
  in->inputIds().setValue(0, 0);
  DecodingResult r =
      f.decoder->detectLanguage(encoderOutput(), *in, sampler, f.options, ml::Half(0.0f));
  EXPECT_EQ(r.language, "en");  // all language logits equal: the first wins
  EXPECT_TRUE(r.tokens.empty());
  // The input id was set to 0 beforehand, so this shows that detection writes the first prompt
  // token itself and does not rely on what the inputs hold.
  EXPECT_EQ(f.decoder->fedTokens.front(), kStart);
  r = f.decoder->detectLanguage(encoderOutput(), *in, sampler, f.options, ml::Half(0.0f));
  EXPECT_EQ(r.language, "de");
  EXPECT_EQ(r.languageProbs.count("de"), 1u);
  // One read of the logits size over two calls shows that the language filter is kept after the
  // first.
  EXPECT_EQ(f.decoder->logitsSizeReads, 1);
}

TEST(LanguageDetection, UnsupportedCodesDefaultToEnglishAndNoTokenizerFails) {
  Fixture f;
  auto general = std::make_shared<FakeTokenizer>();
  // This id is the last of the 99 language ids, so the filter leaves it open, but its text names a
  // code that is not supported.
  general->add(kEnglish + 98, "<|xx|>");
  f.decoder->setTokenizer(std::make_shared<VevaderTokenizerWrapper>(general, std::nullopt));
  f.decoder->script = {{kEnglish + 98}};
  auto in = f.decoder->prepareDecoderInputs({kStart});
  GreedyTokenSampler sampler(ml::Half(0.0f), kEnd, f.options);
  LogCapture logs(Logging::LogLevel::error);
  DecodingResult r =
      f.decoder->detectLanguage(encoderOutput(), *in, sampler, f.options, ml::Half(0.0f));
  EXPECT_EQ(r.language, "en");
  // The fallback changes the reported language alone; the probabilities keep the code that was
  // detected.
  EXPECT_EQ(r.languageProbs.count("xx"), 1u);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"Detected language xx is not supported, defaulting to en"});
  f.decoder->setTokenizer(nullptr);
  EXPECT_THROW(f.decoder->detectLanguage(encoderOutput(), *in, sampler, f.options, ml::Half(0.0f)),
               VevaderError);
}

}  // namespace
}  // namespace engine
