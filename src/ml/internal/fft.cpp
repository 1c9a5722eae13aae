#include "ml/internal/fft.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace ml::internal {

ComplexFft::ComplexFft(std::int64_t size) : size_(size) {
  if (size < 1) throw std::invalid_argument("FFT size must be positive");
  std::int64_t rest = size;
  for (std::int64_t p = 2; rest > 1;) {
    if (rest % p == 0) {
      factors_.push_back(p);
      rest /= p;
    } else {
      ++p;
    }
  }
  twiddles_.resize(static_cast<std::size_t>(size));
  for (std::int64_t j = 0; j < size; ++j) {
    const double angle =
        -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(size);
    twiddles_[j] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
  }
}

void ComplexFft::transform(const std::complex<float>* in, std::complex<float>* out,
                           std::complex<float>* scratch) const {
  recurse(in, 1, out, size_, 0, scratch);
}

// Decimation in time: split into p interleaved sub-sequences of length m = n / p, transform
// each into out[q*m ...], then combine with p-point DFTs:
//   X[k + r*m] = sum_q W_n^{q (k + r m)} Y_q[k].
void ComplexFft::recurse(const std::complex<float>* in, std::int64_t stride,
                         std::complex<float>* out, std::int64_t n, std::size_t factorIndex,
                         std::complex<float>* scratch) const {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  const std::int64_t p = factors_[factorIndex];
  const std::int64_t m = n / p;
  for (std::int64_t q = 0; q < p; ++q) {
    recurse(in + q * stride, stride * p, out + q * m, m, factorIndex + 1, scratch);
  }
  const std::int64_t twiddleStep = size_ / n;  // W_n^j = W_N^{j * N / n}
  for (std::int64_t k = 0; k < m; ++k) {
    for (std::int64_t r = 0; r < p; ++r) {
      const std::int64_t index = k + r * m;
      std::complex<float> sum = out[k];
      for (std::int64_t q = 1; q < p; ++q) {
        const std::int64_t exponent = (q * index) % n;
        sum += twiddles_[exponent * twiddleStep] * out[q * m + k];
      }
      scratch[index] = sum;
    }
  }
  for (std::int64_t i = 0; i < n; ++i) out[i] = scratch[i];
}

void ComplexFft::powerSpectraOfRealPair(const float* a, const float* b, float* powerA,
                                        float* powerB, std::complex<float>* work) const {
  std::complex<float>* packed = work;
  std::complex<float>* spectrum = work + size_;
  std::complex<float>* scratch = work + 2 * size_;
  for (std::int64_t i = 0; i < size_; ++i) packed[i] = {a[i], b[i]};
  transform(packed, spectrum, scratch);
  // A_k = (Z_k + conj Z_{N-k}) / 2,  B_k = (Z_k - conj Z_{N-k}) / 2i.
  for (std::int64_t k = 0; k <= size_ / 2; ++k) {
    const std::complex<float> z = spectrum[k];
    const std::complex<float> mirror = std::conj(spectrum[(size_ - k) % size_]);
    const std::complex<float> spectrumA = 0.5f * (z + mirror);
    const std::complex<float> difference = 0.5f * (z - mirror);
    // Division by i: (x + iy) / i = y - ix.
    const std::complex<float> spectrumB{difference.imag(), -difference.real()};
    powerA[k] = std::norm(spectrumA);
    powerB[k] = std::norm(spectrumB);
  }
}

}  // namespace ml::internal
