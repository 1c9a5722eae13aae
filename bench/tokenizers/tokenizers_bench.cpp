// Tokenizer speed against baselines measured in the same run:
//   - loading a byte-level BPE file of 50k merges, against the bare JSON parse of its bytes
//     (goal: at most 2x);
//   - encoding English with the speech engine's added tokens (goal: at least 10 MB/s on one
//     thread, one paragraph per call as prompts are encoded; one 1 MB call is shown too), and
//     one 1 MB word (goal: at most 5x the 1 MB English call's cost per byte);
//   - decoding 224 ids (goal: at most 100 microseconds);
//   - decoding 2 MB and 8 MB of English through a byte-fallback tokenizer (the Replace,
//     ByteFallback, Fuse and Strip decoders, which cannot be cut into parts), against the same
//     ids' tokens decoded whole, joined and cleaned up with no budget to charge (goal: at most
//     1.2x; asking each token whether the list may be cut before it costs about 1.3x);
//   - cutting 80,000 spaces before an lstrip added token, with a plain added token of white
//     space cutting the run up (linear: about as fast per byte as encoding English);
//   - one character followed by N and by 2N combining marks in the reverse of canonical
//     order (goal: the second at most 3x the first; work growing as the square gives 4x);
//   - a unigram vocabulary of "a" up to L and up to 2L characters over a run of "a" (goal:
//     at most 3x, the lattice costing the text times the longest piece).
// The ratios are printed after the benchmark table.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "english_fixture.h"
#include "hub/config_json.h"
#include "ratio_reporter.h"
#include "tokenizers/added_token_matcher.h"
#include "tokenizers/byte_level_table.h"
#include "tokenizers/pre_trained_tokenizer.h"

namespace {

using Json = nlohmann::json;
using tokenizers::PreTrainedTokenizer;

constexpr std::size_t kMergeCount = 50000;
constexpr std::size_t kEnglishBytes = 1 << 20;
constexpr std::size_t kWordBytes = 1 << 20;
constexpr std::size_t kDecodeIds = 224;
constexpr std::int64_t kFirstSpecialId = 50257;
constexpr int kTimestampCount = 1501;
constexpr double kTimestampStep = 0.02;

using bench::kEnglish;

std::string byteLevel(std::string_view text) {
  std::string out;
  for (const unsigned char byte : text) out += tokenizers::byteEncoder()[byte];
  return out;
}

// English words first, then made-up words, each merged letter by letter from its start,
// until the list holds kMergeCount merges.
std::vector<std::string> vocabularyWords() {
  std::vector<std::string> words;
  std::string word;
  for (const char* c = kEnglish;; ++c) {
    const bool letter = *c && ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || *c == '\'');
    if (letter) {
      word += *c;
    } else if (!word.empty()) {
      words.push_back(" " + word);
      words.push_back(word);
      word.clear();
    }
    if (!*c) break;
  }
  std::mt19937 random(7);
  const std::string consonants = "bcdfghjklmnprstvwz", vowels = "aeiouy";
  std::uniform_int_distribution<std::size_t> syllables(2, 5), c(0, consonants.size() - 1),
      v(0, vowels.size() - 1);
  for (std::size_t i = 0; i < kMergeCount; ++i) {
    std::string made = " ";
    for (std::size_t n = syllables(random); n > 0; --n) {
      made += consonants[c(random)];
      made += vowels[v(random)];
    }
    words.push_back(made);
  }
  return words;
}

std::string tokenizerFile() {
  Json vocab = Json::object();
  for (int byte = 0; byte < 256; ++byte) vocab[tokenizers::byteEncoder()[byte]] = byte;
  Json merges = Json::array();
  std::int64_t next = 256;
  for (const std::string& word : vocabularyWords()) {
    std::string prefix = byteLevel(word.substr(0, 1));
    for (std::size_t i = 1; i < word.size() && merges.size() < kMergeCount; ++i) {
      const std::string letter = byteLevel(word.substr(i, 1));
      if (!vocab.contains(prefix + letter)) {
        merges.push_back(prefix + " " + letter);
        vocab[prefix + letter] = next++;
      }
      prefix += letter;
    }
    if (merges.size() >= kMergeCount) break;
  }
  Json added = Json::array();
  std::int64_t id = kFirstSpecialId;
  const auto special = [&](const std::string& text) {
    vocab[text] = id;
    added.push_back({{"id", id++}, {"content", text}, {"special", true}});
  };
  for (const char* text : {"<|endoftext|>", "<|startoftranscript|>"}) special(text);
  for (int language = 0; language < 100; ++language)
    special("<|l" + std::to_string(language) + "|>");
  for (const char* text : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                           "<|nospeech|>", "<|notimestamps|>"})
    special(text);
  for (int i = 0; i < kTimestampCount; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "<|%.2f|>", i * kTimestampStep);
    special(text);
  }
  const Json byteLevelComponent = {{"type", "ByteLevel"}, {"add_prefix_space", false}};
  const Json file = {{"added_tokens", added},
                     {"pre_tokenizer", byteLevelComponent},
                     {"post_processor", byteLevelComponent},
                     {"decoder", byteLevelComponent},
                     {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
  return file.dump();
}

const std::string& tokenizerBytes() {
  static const std::string bytes = tokenizerFile();
  return bytes;
}

const hub::Config& tokenizerConfig() {
  static const hub::Config config = hub::bomPreservingJsonObject(
      R"({"tokenizer_class": "VevaderTokenizer", "unk_token": "<|endoftext|>"})");
  return config;
}

const PreTrainedTokenizer& engineTokenizer() {
  static const PreTrainedTokenizer tokenizer(tokenizerConfig(),
                                             hub::bomPreservingJsonObject(tokenizerBytes()), true);
  return tokenizer;
}

std::string repeated(std::string_view unit, std::size_t size) {
  std::string text;
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

void BM_BareJsonParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(tokenizerBytes()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tokenizerBytes().size()));
}

void BM_LoadTokenizer(benchmark::State& state) {
  for (auto _ : state) {
    PreTrainedTokenizer tokenizer(tokenizerConfig(), hub::bomPreservingJsonObject(tokenizerBytes()),
                                  true);
    benchmark::DoNotOptimize(tokenizer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tokenizerBytes().size()));
}

void encodeText(benchmark::State& state, const std::string& text) {
  const PreTrainedTokenizer& tokenizer = engineTokenizer();
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EncodeEnglish(benchmark::State& state) {
  static const std::string text = repeated(kEnglish, kEnglishBytes);
  encodeText(state, text);
}

// The same megabyte of English, one paragraph per call, as the engine encodes its prompts.
void BM_EncodeEnglishParagraphs(benchmark::State& state) {
  const PreTrainedTokenizer& tokenizer = engineTokenizer();
  const std::string paragraph = kEnglish;
  const std::size_t calls = kEnglishBytes / paragraph.size();
  for (auto _ : state) {
    for (std::size_t i = 0; i < calls; ++i) benchmark::DoNotOptimize(tokenizer.encode(paragraph));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * calls * paragraph.size()));
}

void BM_EncodeOneWord(benchmark::State& state) {
  // Letters of the English text without blanks or punctuation: one piece of 1 MB.
  std::string letters;
  for (const char* c = kEnglish; *c; ++c)
    if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z')) letters += *c;
  static const std::string text = repeated(letters, kWordBytes);
  encodeText(state, text);
}

void BM_Decode224Ids(benchmark::State& state) {
  const PreTrainedTokenizer& tokenizer = engineTokenizer();
  std::vector<tokenizers::TokenId> ids = tokenizer.encode(repeated(kEnglish, 4 * kDecodeIds));
  ids.resize(kDecodeIds);
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.decode(ids));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDecodeIds));
}

constexpr std::size_t kByteFallbackSmall = std::size_t{2} << 20;
constexpr std::size_t kByteFallbackLarge = std::size_t{8} << 20;

const PreTrainedTokenizer& byteFallbackTokenizer() {
  static const PreTrainedTokenizer tokenizer(
      hub::bomPreservingJsonObject(bench::byteFallbackConfig().dump()),
      hub::bomPreservingJsonObject(bench::byteFallbackDefinition().dump()), true);
  return tokenizer;
}

std::vector<tokenizers::TokenId> byteFallbackIds(std::size_t bytes) {
  const auto ids = bench::byteFallbackIds(bench::byteFallbackDefinition(), bytes);
  return {ids.begin(), ids.end()};
}

void decodeByteFallback(benchmark::State& state, std::size_t bytes) {
  const PreTrainedTokenizer& tokenizer = byteFallbackTokenizer();
  const std::vector<tokenizers::TokenId> ids = byteFallbackIds(bytes);
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.decode(ids));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The baseline: the ids' tokens decoded in one list, joined and cleaned up.
void decodeByteFallbackWhole(benchmark::State& state, std::size_t bytes) {
  const PreTrainedTokenizer& tokenizer = byteFallbackTokenizer();
  const std::vector<tokenizers::TokenId> ids = byteFallbackIds(bytes);
  for (auto _ : state) {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (const tokenizers::TokenId id : ids)
      tokens.push_back(*tokenizer.model().convertIdToToken(id));
    std::string joined;
    for (const std::string& piece : tokenizer.decodeTokens(tokens)) joined += piece;
    benchmark::DoNotOptimize(tokenizer.cleanUp(joined));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_DecodeByteFallback2MB(benchmark::State& state) {
  decodeByteFallback(state, kByteFallbackSmall);
}
void BM_DecodeByteFallback8MB(benchmark::State& state) {
  decodeByteFallback(state, kByteFallbackLarge);
}
void BM_DecodeByteFallbackWhole2MB(benchmark::State& state) {
  decodeByteFallbackWhole(state, kByteFallbackSmall);
}
void BM_DecodeByteFallbackWhole8MB(benchmark::State& state) {
  decodeByteFallbackWhole(state, kByteFallbackLarge);
}

void BM_AddedTokensAfterLongWhitespace(benchmark::State& state) {
  constexpr std::size_t kSpaces = 80000;
  const auto matcher = tokenizers::AddedTokenMatcher::make({{"<s>", true, false}, {"    "}});
  const std::string text = "a" + std::string(kSpaces + 2, ' ') + "<s>b";
  for (auto _ : state) benchmark::DoNotOptimize(matcher->sections(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

constexpr std::int64_t kMarkPairs = 40000;

// A plain BPE file without pre-tokenizer: the character reaches the model as one symbol.
void encodeOneCharacterWithMarks(benchmark::State& state, std::int64_t pairs) {
  const Json definition = {
      {"model", {{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", Json::array({"a b"})}}}};
  const PreTrainedTokenizer tokenizer(
      hub::bomPreservingJsonObject(Json{{"tokenizer_class", "GPT2Tokenizer"}}.dump()),
      hub::bomPreservingJsonObject(definition.dump()), true);
  std::string text = "a";
  for (std::int64_t i = 0; i < pairs; ++i) text += "\u0301\u0316";
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

constexpr std::int64_t kLongestPiece = 250;
constexpr std::size_t kUnigramText = 4000;

void encodeUnigramLongPieces(benchmark::State& state, std::int64_t longest) {
  Json pieces = Json::array({Json::array({"<unk>", -100})});
  for (std::int64_t length = 1; length <= longest; ++length)
    pieces.push_back(Json::array({std::string(static_cast<std::size_t>(length), 'a'), -1}));
  const Json definition = {{"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", pieces}}}};
  // The lattice of long pieces is far larger than an encode's budget allows; the benchmark
  // times the search itself, so it gives the encode room.
  const tokenizers::TextLimits roomy{std::size_t{1} << 16, std::size_t{1} << 20};
  const PreTrainedTokenizer tokenizer(
      hub::bomPreservingJsonObject(Json{{"tokenizer_class", "XLMRobertaTokenizer"}}.dump()),
      hub::bomPreservingJsonObject(definition.dump()), true, roomy);
  const std::string text(kUnigramText, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_OneCharacterWithNMarks(benchmark::State& state) {
  encodeOneCharacterWithMarks(state, kMarkPairs);
}
void BM_OneCharacterWith2NMarks(benchmark::State& state) {
  encodeOneCharacterWithMarks(state, 2 * kMarkPairs);
}
void BM_UnigramPiecesToL(benchmark::State& state) {
  encodeUnigramLongPieces(state, kLongestPiece);
}
void BM_UnigramPiecesTo2L(benchmark::State& state) {
  encodeUnigramLongPieces(state, 2 * kLongestPiece);
}

BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTokenizer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeEnglish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeEnglishParagraphs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeOneWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode224Ids)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeByteFallback2MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeByteFallbackWhole2MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeByteFallback8MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeByteFallbackWhole8MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddedTokensAfterLongWhitespace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneCharacterWithNMarks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneCharacterWith2NMarks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnigramPiecesToL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnigramPiecesTo2L)->Unit(benchmark::kMillisecond);

// The summary of the goals, from each benchmark's CPU seconds per iteration.
void printSummary(const RatioReporter& reporter) {
  const auto time = [&](const char* name) { return reporter.cpuSeconds(name).value_or(0.0); };
  constexpr double kMegabyte = 1e6, kMicrosecond = 1e-6;
  if (time("BM_BareJsonParse") > 0 && time("BM_LoadTokenizer") > 0)
    std::printf("load / bare JSON parse          = %6.2f   (goal <= 2)\n",
                time("BM_LoadTokenizer") / time("BM_BareJsonParse"));
  const std::size_t paragraphBytes =
      kEnglishBytes / std::string_view(kEnglish).size() * std::string_view(kEnglish).size();
  if (time("BM_EncodeEnglishParagraphs") > 0)
    std::printf(
        "English by paragraph, MB/s      = %6.2f   (goal >= 10)\n",
        static_cast<double>(paragraphBytes) / kMegabyte / time("BM_EncodeEnglishParagraphs"));
  if (time("BM_EncodeEnglish") > 0)
    std::printf("English in one call, MB/s       = %6.2f\n",
                static_cast<double>(kEnglishBytes) / kMegabyte / time("BM_EncodeEnglish"));
  if (time("BM_EncodeEnglish") > 0 && time("BM_EncodeOneWord") > 0)
    std::printf(
        "1 MB word / English, per byte   = %6.2f   (goal <= 5)\n",
        (time("BM_EncodeOneWord") / kWordBytes) / (time("BM_EncodeEnglish") / kEnglishBytes));
  if (time("BM_Decode224Ids") > 0)
    std::printf("decoding 224 ids, microseconds  = %6.2f   (goal <= 100)\n",
                time("BM_Decode224Ids") / kMicrosecond);
  const auto againstWhole = [&](const char* label, const char* decode, const char* whole) {
    if (time(decode) > 0 && time(whole) > 0)
      std::printf("%s = %6.2f   (goal <= 1.2)\n", label, time(decode) / time(whole));
  };
  againstWhole("byte fallback 2 MB / whole      ", "BM_DecodeByteFallback2MB",
               "BM_DecodeByteFallbackWhole2MB");
  againstWhole("byte fallback 8 MB / whole      ", "BM_DecodeByteFallback8MB",
               "BM_DecodeByteFallbackWhole8MB");
  const auto doubled = [&](const char* label, const char* once, const char* twice) {
    if (time(once) > 0 && time(twice) > 0)
      std::printf("%s = %6.2f   (goal <= 3; square: 4)\n", label, time(twice) / time(once));
  };
  doubled("2N marks / N marks              ", "BM_OneCharacterWithNMarks",
          "BM_OneCharacterWith2NMarks");
  doubled("pieces to 2L / pieces to L      ", "BM_UnigramPiecesToL", "BM_UnigramPiecesTo2L");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
