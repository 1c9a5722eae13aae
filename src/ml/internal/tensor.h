#pragma once
// internal::Tensor: one weight tensor held in the precision its file stores it in (F32, F16
// or BF16), in an owned, cache-line aligned block. Kernels read it through a StoredSpan and
// convert to fp32 on the fly, so a model holds its weights at their size on disk.
//
//   Tensor w = file.read("blocks.0.mlp.0.weight", {2048, 512});   // F16: 2 MB
//   w.span().row(r, 512).toFloat(0, 512, buffer);                   // one row as fp32
//
// StoredSpan is a typed pointer into a tensor (or any stored array); it never owns memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ml/internal/buffer.h"

namespace ml::internal {

enum class TensorType { f32, f16, bf16 };

std::size_t elementBytes(TensorType type);

class StoredSpan {
 public:
  StoredSpan() = default;
  StoredSpan(TensorType type, const void* data)
      : type_(type), data_(static_cast<const std::byte*>(data)) {}

  TensorType type() const { return type_; }
  const void* data() const { return data_; }
  bool empty() const { return data_ == nullptr; }
  // The span starting `elements` further on.
  StoredSpan offset(std::int64_t elements) const {
    return {type_, data_ + elements * static_cast<std::int64_t>(elementBytes(type_))};
  }
  float at(std::int64_t i) const;
  // Elements [begin, begin + n) as fp32.
  void toFloat(std::int64_t begin, std::int64_t n, float* out) const;

 private:
  TensorType type_ = TensorType::f32;
  const std::byte* data_ = nullptr;
};

class Tensor {
 public:
  Tensor() = default;
  // Placement::bySize takes the block from the allocator whatever its size (uninitialised):
  // its thresholds adapt to the tensors a load drops once packed, and later blocks of those
  // sizes are then served without new pages. Other placements as for allocateBlock().
  Tensor(TensorType type, std::vector<std::int64_t> shape, Placement placement = Placement::bySize);

  TensorType type() const { return type_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  std::size_t count() const { return count_; }
  std::size_t bytes() const { return count_ * elementBytes(type_); }
  bool empty() const { return count_ == 0; }
  void* data() { return storage_.get(); }
  const void* data() const { return storage_.get(); }
  StoredSpan span() const { return {type_, storage_.get()}; }
  // The whole tensor as fp32 (for small tensors used once per call, and for tests).
  FloatBuffer toFloat() const;

 private:
  TensorType type_ = TensorType::f32;
  std::vector<std::int64_t> shape_;
  std::size_t count_ = 0;
  struct Free {
    BlockFree block;
    void operator()(void* p) const;
  };
  std::unique_ptr<void, Free> storage_;
};

// dst[c * dstPitch + r] = src[r * cols + c] for r < rows, c < cols: elements of `type` moved
// unchanged, in tiles.
void transposeElements(TensorType type, const void* src, std::int64_t rows, std::int64_t cols,
                       void* dst, std::int64_t dstPitch);

}  // namespace ml::internal
