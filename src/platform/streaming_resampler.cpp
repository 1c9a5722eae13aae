/*
 * Turns interleaved float capture into mono at a fixed integer output rate, appending to the
 * caller's vector. create() checks the formats and builds a swresample context only when the rates
 * differ; without one, process() just downmixes and flush() does nothing. The context carries
 * filter state between calls, so buffers must arrive in stream order, with flush() after the last
 * one to release the tail.
 */
#include "platform/streaming_resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace platform {

// Owns the context; swr_free accepts a null one, so a failed allocation in create() cleans up too.
struct StreamingResampler::Converter {
  SwrContext* context = nullptr;
  ~Converter() { swr_free(&context); }
};

namespace internal {
namespace {

// swresample takes integer rates; a device rate such as 44100.0 must be whole within this.
constexpr double kRateTolerance = 1e-6;

bool usableRate(double rate) {
  return std::isfinite(rate) && rate >= 1 && rate <= INT_MAX &&
         std::fabs(rate - std::round(rate)) < kRateTolerance;
}

}  // namespace
}  // namespace internal

std::unique_ptr<StreamingResampler> StreamingResampler::create(CaptureFormat input,
                                                               int outputRate) {
  if (input.channels < 1 || !internal::usableRate(input.sampleRate) || outputRate < 1) {
    return nullptr;
  }
  const int inputRate = static_cast<int>(std::lround(input.sampleRate));
  std::unique_ptr<Converter> converter;
  if (inputRate != outputRate) {
    converter = std::make_unique<Converter>();
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&converter->context, &mono, AV_SAMPLE_FMT_FLT, outputRate, &mono,
                            AV_SAMPLE_FMT_FLT, inputRate, 0, nullptr) < 0 ||
        converter->context == nullptr || swr_init(converter->context) < 0) {
      return nullptr;
    }
  }
  return std::unique_ptr<StreamingResampler>(
      new StreamingResampler(input, outputRate, std::move(converter)));
}

StreamingResampler::StreamingResampler(CaptureFormat input, int outputRate,
                                       std::unique_ptr<Converter> converter)
    : input_(input), outputRate_(outputRate), converter_(std::move(converter)) {}

StreamingResampler::~StreamingResampler() = default;

bool StreamingResampler::process(const float* interleaved, std::size_t frames,
                                 std::vector<float>& out) {
  // Checked first, so an empty buffer succeeds even with a null pointer.
  if (frames == 0) return true;
  if (interleaved == nullptr || frames > static_cast<std::size_t>(INT_MAX)) return false;
  const std::size_t channels = static_cast<std::size_t>(input_.channels);
  mono_.resize(frames);
  if (channels == 1) {
    std::copy(interleaved, interleaved + frames, mono_.begin());
  } else {
    // Averaging rather than summing keeps full-scale input in range: stereo 1.0 and 0.5 give 1.5 *
    // 0.5 = 0.75.
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
      const float* frame = interleaved + f * channels;
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
      mono_[f] = sum * scale;
    }
  }
  if (!converter_) {
    out.insert(out.end(), mono_.begin(), mono_.end());
    return true;
  }
  const int inFrames = static_cast<int>(frames);
  // An upper bound that also counts samples already held in the context, so out is grown to it and
  // trimmed to the real count afterwards.
  const int capacity = swr_get_out_samples(converter_->context, inFrames);
  if (capacity < 0) return false;
  const std::size_t base = out.size();
  out.resize(base + static_cast<std::size_t>(capacity));
  auto* outPtr = reinterpret_cast<uint8_t*>(out.data() + base);
  const auto* inPtr = reinterpret_cast<const uint8_t*>(mono_.data());
  // Each buffer goes in exactly once; what the filter cannot emit yet stays inside it.
  const int produced = swr_convert(converter_->context, &outPtr, capacity, &inPtr, inFrames);
  // A negative count is an error; clamping it to 0 puts out back to its old length before false is
  // returned.
  out.resize(base + static_cast<std::size_t>(std::max(produced, 0)));
  return produced >= 0;
}

bool StreamingResampler::flush(std::vector<float>& out) {
  if (!converter_) return true;
  const int capacity = swr_get_out_samples(converter_->context, 0);
  if (capacity <= 0) return capacity == 0;
  const std::size_t base = out.size();
  out.resize(base + static_cast<std::size_t>(capacity));
  auto* outPtr = reinterpret_cast<uint8_t*>(out.data() + base);
  // Null input tells swresample the stream has ended, so it emits the samples it still holds.
  const int produced = swr_convert(converter_->context, &outPtr, capacity, nullptr, 0);
  out.resize(base + static_cast<std::size_t>(std::max(produced, 0)));
  return produced >= 0;
}

}  // namespace platform
