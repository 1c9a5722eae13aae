#pragma once
// internal::ComplexFft: a mixed-radix complex FFT of one fixed size (any size whose prime
// factors are small, such as 400 = 2^4 * 5^2), with twiddles computed once.
//
//   ComplexFft fft(400);
//   fft.transform(in, out, scratch);  // out[k] = sum_n in[n] e^{-2 pi i n k / N}
//
// Real spectra come from it by transforming two real frames at once (one in the real, one
// in the imaginary part) and separating them with the conjugate symmetry; see realPair().

#include <complex>
#include <cstdint>
#include <vector>

namespace ml::internal {

class ComplexFft {
 public:
  explicit ComplexFft(std::int64_t size);
  std::int64_t size() const { return size_; }
  // `scratch` must hold size() elements; `in` and `out` must not overlap.
  void transform(const std::complex<float>* in, std::complex<float>* out,
                 std::complex<float>* scratch) const;
  // Power spectra |A_k|^2 and |B_k|^2, k = 0 .. size/2, of two real frames a and b.
  void powerSpectraOfRealPair(const float* a, const float* b, float* powerA, float* powerB,
                              std::complex<float>* work) const;

 private:
  void recurse(const std::complex<float>* in, std::int64_t stride, std::complex<float>* out,
               std::int64_t n, std::size_t factorIndex, std::complex<float>* scratch) const;

  std::int64_t size_;
  std::vector<std::int64_t> factors_;
  std::vector<std::complex<float>> twiddles_;  // e^{-2 pi i j / N}
};

}  // namespace ml::internal
