#pragma once
// Reductions over float runs that the per-token hot path needs (the logits are ~52k values).
// Each keeps eight independent partial results, so the loop is not one long chain of
// dependent additions or comparisons and the compiler can keep several in flight:
//
//   lane:    0    1    2   ...  7
//   values: v0   v1   v2  ...  v7   v8 ... (value i goes to lane i % 8)
//
// NaN never wins a maximum. Sums are taken lane by lane and then across lanes, so they may
// differ from a left-to-right sum in the last bit.

#include <cstddef>
#include <span>

namespace engine::internal {

// The largest value, or -infinity for none (NaN ignored).
float maximum(std::span<const float> values);

// Writes exp(values[i] - shift) into out[i] (when `out` is not empty) and returns their sum.
float sumOfExp(std::span<const float> values, float shift, std::span<float> out = {});

}  // namespace engine::internal
