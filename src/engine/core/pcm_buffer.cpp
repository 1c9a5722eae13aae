/*
 * Holds a fixed-capacity block of float audio and appends frame ranges from other buffers to it.
 * Samples are interleaved, so a frame position becomes a sample position by multiplying by the
 * channel count. The frame length marks how much is filled and must never exceed the capacity,
 * because the append subtracts one from the other unsigned.
 */
#include "engine/core/pcm_buffer.h"

#include <algorithm>
#include <stdexcept>

#include "engine/core/logging.h"

namespace engine {

namespace {

std::size_t channelsOf(const platform::CaptureFormat& format) {
  // A negative count becomes 0 rather than a huge unsigned size in the allocation.
  return format.channels > 0 ? static_cast<std::size_t>(format.channels) : 0;
}

}  // namespace

PcmBuffer::PcmBuffer(platform::CaptureFormat format, std::uint32_t frameCapacity)
    : format_(format),
      frameCapacity_(frameCapacity),
      samples_(static_cast<std::size_t>(frameCapacity) * channelsOf(format)) {}

void PcmBuffer::setFrameLength(std::uint32_t frames) {
  if (frames > frameCapacity_) throw std::out_of_range("Frame length beyond the capacity");
  // Only the mark moves; samples are neither cleared nor reallocated.
  frameLength_ = frames;
}

float* PcmBuffer::floatChannelData() {
  return samples_.empty() ? nullptr : samples_.data();
}
const float* PcmBuffer::floatChannelData() const {
  return samples_.empty() ? nullptr : samples_.data();
}

bool PcmBuffer::appendContents(const PcmBuffer& source, std::int64_t startingFrame,
                               std::uint32_t frameCount) {
  if (source.format_.sampleRate != format_.sampleRate ||
      source.format_.channels != format_.channels) {
    Logging::debug("Format mismatch");
    return false;
  }
  // Compared as frameLength - count, which cannot overflow, rather than start + count.
  if (startingFrame < 0 ||
      static_cast<std::int64_t>(source.frameLength_) - frameCount < startingFrame) {
    Logging::error("Insufficient audio in buffer");
    return false;
  }
  float* destination = floatChannelData();
  const float* origin = source.floatChannelData();
  if (destination == nullptr || origin == nullptr) {
    Logging::error("Failed to access float channel data");
    return false;
  }
  // Widened to 64 bits so the sum cannot wrap. With capacity 1000 and 900 filled, a request for
  // 200 is cut to 100; a full buffer copies nothing and still returns true.
  if (frameCapacity_ < frameLength_ + static_cast<std::uint64_t>(frameCount)) {
    Logging::debug("Insufficient space in buffer, reducing frame count to fit");
    frameCount = frameCapacity_ - frameLength_;
  }
  std::size_t channels = channelsOf(format_);
  std::copy_n(origin + static_cast<std::size_t>(startingFrame) * channels,
              static_cast<std::size_t>(frameCount) * channels,
              destination + static_cast<std::size_t>(frameLength_) * channels);
  // Advanced after the copy, whose destination is computed from the old length.
  frameLength_ += frameCount;
  return true;
}

}  // namespace engine
