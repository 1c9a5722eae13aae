#pragma once
// PcmBuffer: an owning buffer of interleaved 32-bit float audio frames with a fixed capacity,
// the unit in which captured or decoded audio is gathered before conversion.
//
//   capacity  = frames the storage can hold
//   frameLength = frames currently valid (0 ... capacity)
//   samples   = [f0: c0 c1 ...][f1: c0 c1 ...] ... (format.channels values per frame)
//
//   PcmBuffer gathered({16000, 1}, 48000);
//   gathered.appendContents(captured, 0, captured.frameLength());

#include <cstdint>
#include <vector>

#include "platform/audio_capture.h"

namespace engine {

class PcmBuffer {
 public:
  PcmBuffer(platform::CaptureFormat format, std::uint32_t frameCapacity);

  const platform::CaptureFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Sets the valid frame count; throws std::out_of_range beyond the capacity.
  void setFrameLength(std::uint32_t frames);

  // The interleaved samples of the valid frames' storage (capacity × channels values);
  // nullptr when the format has no channels.
  float* floatChannelData();
  const float* floatChannelData() const;

  // Appends `frameCount` frames of `source` starting at `startingFrame` after this buffer's
  // valid frames. Returns false, changing nothing, when the formats differ ("Format
  // mismatch", debug), the source lacks the frames or the start is negative ("Insufficient
  // audio in buffer", error) or a buffer has no samples ("Failed to access float channel
  // data", error); appends only what fits when space is short ("Insufficient space in buffer,
  // reducing frame count to fit", debug).
  bool appendContents(const PcmBuffer& source, std::int64_t startingFrame,
                      std::uint32_t frameCount);

 private:
  platform::CaptureFormat format_;
  std::uint32_t frameCapacity_;
  std::uint32_t frameLength_ = 0;
  std::vector<float> samples_;
};

}  // namespace engine
