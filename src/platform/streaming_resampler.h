#pragma once
// Converts a stream of interleaved float buffers at any rate and channel count to mono float
// samples at one output rate, keeping the filter state from one buffer to the next so the
// seams between buffers are inaudible and no sample is dropped or repeated.
//
//   auto r = StreamingResampler::create({44100, 2}, 16000);
//   r->process(buffer, frames, out);   // appends what is ready so far
//   r->flush(out);                      // at the end: appends the samples still in the filter
//
// Channels are mixed to mono by averaging. Rate conversion uses libswresample; when the input
// already runs at the output rate, samples pass through unfiltered. Over a whole stream the
// output holds round(inputFrames × outputRate / inputRate) samples (±1), whatever the buffer
// sizes were. Not thread-safe: one producer (the audio thread) at a time.

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/audio_capture.h"

namespace platform {

class StreamingResampler {
 public:
  // Null when the formats are unusable (no channels, a rate that is not positive or does not
  // fit the converter) or the converter cannot be set up.
  static std::unique_ptr<StreamingResampler> create(CaptureFormat input, int outputRate);

  ~StreamingResampler();
  StreamingResampler(const StreamingResampler&) = delete;
  StreamingResampler& operator=(const StreamingResampler&) = delete;

  // Feeds `frames` interleaved frames once and appends the converted samples to `out`.
  // Returns false (appending nothing) when the converter reports an error.
  bool process(const float* interleaved, std::size_t frames, std::vector<float>& out);
  // Appends the samples still held back by the filter. Call once, at the end of the stream.
  bool flush(std::vector<float>& out);

  CaptureFormat inputFormat() const { return input_; }
  int outputRate() const { return outputRate_; }

 private:
  struct Converter;
  StreamingResampler(CaptureFormat input, int outputRate, std::unique_ptr<Converter> converter);

  CaptureFormat input_;
  int outputRate_;
  std::unique_ptr<Converter> converter_;  // null when passing through
  std::vector<float> mono_;               // scratch for the mixed-down input
};

}  // namespace platform
