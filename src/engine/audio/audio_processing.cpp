/*
 * Cuts fixed-length sample windows, copies raw samples into a pixel image and hands whole-file
 * loads to AudioProcessor, keeping no state between calls. AudioProcessor::padOrTrim arrives at
 * makeWindow through the virtual padOrTrimAudio, so overriding the latter changes both. Unusable
 * window or image arguments give an absent result, while load failures surface as exceptions.
 */
#include "engine/audio/audio_processing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/audio/audio_processor.h"
#include "engine/core/logging.h"

namespace engine {

namespace internal {
namespace {

// A pixel size truncated to an integer, absent when it is not a finite non-negative number
// that fits.
std::optional<std::int64_t> pixelExtent(double size) {
  // The checks must precede the cast, since converting an out-of-range double to an integer is
  // undefined. The maximum rounds up to 2^63 as a double, hence >= rather than >.
  if (!std::isfinite(size) || size < 0 ||
      size >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(size);
}

constexpr std::int64_t kBytesPerPixel = sizeof(std::uint32_t);
static_assert(sizeof(float) == kBytesPerPixel, "one sample supplies one 32-bit pixel");

}  // namespace
}  // namespace internal

std::optional<ml::MultiArray> AudioProcessing::makeWindow(std::span<const float> fromArray,
                                                          std::int64_t startAt,
                                                          std::int64_t toLength) {
  const auto count = static_cast<std::int64_t>(fromArray.size());
  // A start equal to the count is refused too, so empty input never yields a window and at least
  // one sample is copied below.
  if (startAt < 0 || startAt >= count) {
    Logging::error("startIndex is outside the buffer size");
    return std::nullopt;
  }
  if (toLength <= 0) {
    Logging::error("Window length must be positive, got", toLength);
    return std::nullopt;
  }
  // min(start + length, count) - start, without forming start + length.
  const std::int64_t copied = std::min(toLength, count - startAt);
  ml::MultiArray window({toLength}, ml::MultiArrayDataType::float32);  // zero-filled
  // With 5 samples, startAt 3 and toLength 4, copied is 2 and the last two elements stay zero.
  std::copy_n(fromArray.data() + startAt, copied, window.dataAs<float>());
  return window;
}

std::optional<ml::MultiArray> AudioProcessing::padOrTrimAudio(std::span<const float> fromArray,
                                                              std::int64_t startAt,
                                                              std::int64_t toLength,
                                                              bool /*saveSegment*/) const {
  return makeWindow(fromArray, startAt, toLength);
}

PcmBuffer AudioProcessing::loadAudioAsync(const std::string& fromPath, double maxAudioSeconds) {
  // Being static, this sees no processor's own duration limit, so the caller must pass it.
  return AudioProcessor::loadAudioFromPath(fromPath, ChannelMode::sumChannels(), 0.0, std::nullopt,
                                           std::nullopt, maxAudioSeconds);
}

std::optional<WaveformImage> AudioProcessing::createWaveformImage(std::span<const float> fromAudio,
                                                                  double width, double height) {
  auto columns = internal::pixelExtent(width);
  auto rows = internal::pixelExtent(height);
  if (!columns || !rows) return std::nullopt;
  // Checked as columns <= count / rows so the product cannot overflow.
  const auto count = static_cast<std::int64_t>(fromAudio.size());
  // Zero rows skip the division and give an empty image. With 10 samples and 3 rows, up to 3
  // columns pass, and the tenth sample goes unused.
  if (*rows != 0 && *columns > count / *rows) return std::nullopt;
  WaveformImage image;
  image.width = *columns;
  image.height = *rows;
  image.bytesPerRow = internal::kBytesPerPixel * *columns;
  image.pixels.resize(static_cast<std::size_t>(*columns * *rows));
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!image.pixels.empty()) {
    std::memcpy(image.pixels.data(), fromAudio.data(), image.pixels.size() * sizeof(std::uint32_t));
  }
  return image;
}

}  // namespace engine
