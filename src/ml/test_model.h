#pragma once
// Writers of small speech-model folders with seeded random weights, for tests and
// benchmarks (and the make-test-model tool). Nothing here downloads anything: the folder
// holds every model the engine loads plus tokenizer files whose vocabulary has the layout
// the engine recognises by the decoder's logits size:
//
//   multilingual (51865)          english-only (51864)
//   0 ..< 50257 byte pairs        0 ..< 50256 byte pairs
//   50257 <|endoftext|>           50256 <|endoftext|>
//   50258 <|startoftranscript|>   50257 <|startoftranscript|>
//   50259 ... 99 language tokens  50258 ... 99 language tokens
//   50358 <|translate|> 50359 <|transcribe|> 50360 <|startoflm|> 50361 <|startofprev|>
//   50362 <|nospeech|> 50363 <|notimestamps|> 50364 <|0.00|> ... <|30.00|>  (english: -1)
//
//   TestModelOptions o;  o.width = 16;  o.layers = 1;  o.heads = 2;
//   writeTestModelFolder("/tmp/model", o);   // MelSpectrogram.mlmodelc/, ..., tokenizer.json

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ml {

enum class TestWeightType { f32, f16, bf16 };

struct TestModelOptions {
  std::int64_t width = 64;  // d of encoder and decoder
  std::int64_t layers = 2;  // N of encoder and decoder
  std::int64_t heads = 2;
  std::int64_t mels = 80;
  std::vector<std::pair<std::int64_t, std::int64_t>> alignmentHeads = {{0, 0}};
  bool englishOnly = false;             // 51864 vocabulary instead of 51865
  bool withPrefill = true;              // also write TextDecoderContextPrefill.mlmodelc
  std::int64_t audioFrames = 1500;      // encoder output frames; the mel input has twice as many
  std::int64_t samples = 480000;        // samples per window of the mel model
  std::int64_t textContext = 448;       // rows of the decoder's position embedding
  std::int64_t cacheLength = 224;       // S of the decoder's key/value cache
  std::int64_t vocabularyOverride = 0;  // >0: a decoder of this many tokens (tests only)
  std::uint64_t seed = 1;
  TestWeightType weightType = TestWeightType::f16;
};

// Token ids of the vocabulary layout chosen by `englishOnly`.
struct TestVocabulary {
  std::int64_t size;
  std::int64_t endOfText, startOfTranscript, firstLanguage, translate, transcribe, startOfLm,
      startOfPrevious, noSpeech, noTimestamps, firstTimestamp;
};
TestVocabulary testVocabulary(bool englishOnly);
// The 99 language codes of the language tokens, in token order.
const std::vector<std::string>& testLanguageCodes();

// Each writer creates `folder` (and parents) and overwrites what is there.
void writeTestModelFolder(const std::filesystem::path& folder, const TestModelOptions& options);
void writeTestMelSpectrogram(const std::filesystem::path& modelFolder,
                             const TestModelOptions& options);
void writeTestAudioEncoder(const std::filesystem::path& modelFolder,
                           const TestModelOptions& options);
void writeTestTextDecoder(const std::filesystem::path& modelFolder,
                          const TestModelOptions& options);
void writeTestContextPrefill(const std::filesystem::path& modelFolder,
                             const TestModelOptions& options);
void writeTestTokenizer(const std::filesystem::path& folder, bool englishOnly);

// The area-normalised triangular mel filters [mels, 201] written into MelSpectrogram.
std::vector<float> melFilterBank(std::int64_t mels);

}  // namespace ml
