#pragma once
// Processor features that __builtin_cpu_supports does not name in every compiler (clang 14
// knows no "f16c"), read from CPUID. CPUID says what the processor has; whether the system
// saves the vector registers those instructions use is asked with __builtin_cpu_supports
// ("avx", "avx2"), which every check of these features goes with.

#include <cpuid.h>

namespace ml::internal {

// The half-precision conversions (VCVTPH2PS, VCVTPS2PH).
inline bool cpuHasF16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

}  // namespace ml::internal
