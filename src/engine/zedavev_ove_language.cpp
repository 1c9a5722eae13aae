// Language detection: which language the first window of some audio is spoken in, decided by
// the decoder's language pass over that window, without transcribing anything.

#include <filesystem>
#include <string>

#include "engine/audio/audio_processor.h"
#include "engine/core/constants.h"
#include "engine/core/decoding_options.h"
#include "engine/core/vevader_error.h"
#include "engine/decoding/token_sampling.h"
#include "engine/zedavev_ove.h"
#include "platform/audio_file_reader.h"

namespace engine {

namespace internal {
namespace {

// Only the first window decides, so only that much of a file is read.
constexpr double kDetectionReadSeconds = 30.0;
static_assert(kDetectionReadSeconds * Constants::sampleRate == Constants::defaultWindowSamples);
// Chunk size of the copy out of the loaded buffer.
constexpr std::int64_t kBufferCopyChunk = 1024;

}  // namespace
}  // namespace internal

ZedavevOve::LanguageDetection ZedavevOve::detectLanguage(const std::string& audioPath) {
  if (!std::filesystem::exists(audioPath)) {
    throw VevaderError::loadAudioFailed("Resource path does not exist " + audioPath, audioPath);
  }
  std::vector<float> samples;
  {
    // Always summed to mono, whatever channel the engine is set to record from.
    const auto file = AudioProcessor::openAudioFile(audioPath);
    PcmBuffer buffer = AudioProcessor::loadAudio(*file, ChannelMode::sumChannels(), 0.0,
                                                 internal::kDetectionReadSeconds, std::nullopt);
    samples = AudioProcessor::convertBufferToArray(buffer, internal::kBufferCopyChunk);
  }
  return detectLangauge(samples);
}

ZedavevOve::LanguageDetection ZedavevOve::detectLangauge(std::span<const float> audioArray) {
  if (modelState() != ModelState::loaded) loadModels(false);

  // Both checks come before any audio work.
  const auto decoder = textDecoder();
  if (!decoder->isModelMultilingual()) {
    throw VevaderError::decodingFailed("Language detection not supported for this model");
  }
  const auto currentTokenizer = tokenizer();
  if (!currentTokenizer) throw VevaderError::tokenizerUnavailable("Tokenizer is unavailable");
  const SpecialTokens special = currentTokenizer->specialTokens();

  DecodingOptions options;
  options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;

  const auto inputs = decoder->prepareDecoderInputs({special.startOfTranscriptToken});

  const auto extractor = featureExtractor();
  const std::int64_t windowSamples =
      extractor->windowSamples().value_or(Constants::defaultWindowSamples);
  const auto window = audioProcessor()->padOrTrim(audioArray, 0, windowSamples);
  if (!window) throw VevaderError::transcriptionFailed("Audio samples are nil");
  const auto mel = extractor->logMelSpectrogram(*window);
  if (!mel) throw VevaderError::transcriptionFailed("Mel output is nil");
  const auto encoded = audioEncoder()->encodeFeatures(*mel);
  if (!encoded) throw VevaderError::transcriptionFailed("Encoder output is nil");

  const ml::Half greedy(0.0f);
  GreedyTokenSampler sampler(greedy, special.endToken, options);
  DecodingResult result;
  try {
    result = decoder->detectLanguage(*encoded, *inputs, sampler, options, greedy);
  } catch (const std::exception&) {
    // The pass's own reason is not the caller's concern: it only needs to know detection failed.
    throw VevaderError::decodingFailed("Language detection failed");
  }
  return {result.language, result.languageProbs};
}

}  // namespace engine
