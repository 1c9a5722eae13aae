#include "ml/internal/fft.h"

#include <fftw3.h>

#include <mutex>
#include <new>
#include <stdexcept>

namespace ml::internal {

namespace {

// FFTW's planner and plan destruction share global state.
std::mutex& plannerMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

RealFft::RealFft(std::int64_t size) : size_(size), plan_(nullptr) {
  if (size < 1) throw std::invalid_argument("FFT size must be positive");
  // Planning arrays with the alignment of the work buffers (Buffer's 64 bytes covers FFTW's
  // SIMD alignment), so that the plan may run on them.
  Work planning(*this);
  std::lock_guard<std::mutex> lock(plannerMutex());
  plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(size), planning.frame_.data(),
                                reinterpret_cast<fftwf_complex*>(planning.spectrum_.data()),
                                FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
  if (plan_ == nullptr) throw std::bad_alloc();
}

RealFft::~RealFft() {
  std::lock_guard<std::mutex> lock(plannerMutex());
  fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

RealFft::Work::Work(const RealFft& fft)
    : frame_(static_cast<std::size_t>(fft.size())),
      spectrum_(static_cast<std::size_t>(2 * fft.bins())) {}

void RealFft::powerSpectrum(Work& work, float* power) const {
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), work.frame_.data(),
                        reinterpret_cast<fftwf_complex*>(work.spectrum_.data()));
  const float* spectrum = work.spectrum_.data();
  for (std::int64_t k = 0; k < bins(); ++k) {
    const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
    power[k] = re * re + im * im;
  }
}

}  // namespace ml::internal
