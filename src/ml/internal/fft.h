#pragma once
// internal::RealFft: power spectra of real frames of one fixed size, through FFTW.
//
// FFTW (libfftw3f, single precision) rather than a transform of our own: its real-to-complex
// transform of the mel window's size (400 = 2^4 * 5^2) runs codelets generated for such sizes,
// several times faster than a plain recursive mixed-radix FFT. The plan is made once per size
// (FFTW_ESTIMATE: no timing runs, so the same plan and the same bits on every load) under a
// process-wide lock, since FFTW's planner is not thread-safe; executing one plan on new arrays
// (fftwf_execute_dft_r2c) is, so every pool thread runs the shared plan on its own buffers.
//
//   RealFft fft(400);
//   RealFft::Work work(fft);
//   std::copy_n(samples, 400, work.frame());
//   fft.powerSpectrum(work, power);  // power[k] = |sum_n frame[n] e^{-2 pi i n k / N}|^2

#include <cstdint>

#include "ml/internal/buffer.h"

namespace ml::internal {

class RealFft {
 public:
  explicit RealFft(std::int64_t size);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::int64_t size() const { return size_; }
  std::int64_t bins() const { return size_ / 2 + 1; }

  // One thread's buffers.
  class Work {
   public:
    explicit Work(const RealFft& fft);
    float* frame() { return frame_.data(); }  // size() samples, overwritten by the transform

   private:
    friend class RealFft;
    FloatBuffer frame_;
    FloatBuffer spectrum_;  // bins() complex values, interleaved
  };

  // power[k] = |X_k|^2 for k = 0 .. size/2 of the real frame in work.frame(); the frame's
  // contents are lost.
  void powerSpectrum(Work& work, float* power) const;

 private:
  std::int64_t size_;
  void* plan_;  // fftwf_plan
};

}  // namespace ml::internal
