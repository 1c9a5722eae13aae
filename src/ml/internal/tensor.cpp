/*
 * Owns tensor memory and reads it in the precision it is stored in. A Tensor allocates one block
 * sized from its shape and type, and its deleter remembers the placement so that the block is
 * released the way it was obtained. StoredSpan converts elements to floats singly or as a range,
 * and Tensor::toFloat uses the range form for the whole tensor. The transpose moves raw elements
 * without converting them.
 */
#include "ml/internal/tensor.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ml/half.h"

namespace ml::internal {

namespace {
constexpr int kBfloat16Shift = 16;  // bf16 is the top half of a float's bits
// Square tiles of a transpose: a tile's source and target lines stay in the first-level cache.
constexpr std::int64_t kTransposeTile = 32;

// The source is packed, cols elements to a row, while target rows lie dstPitch apart, so dstPitch
// must be at least rows or they overlap. Edge tiles are cut short: 40 rows are handled as 0 to 31
// and 32 to 39. Source and target must be separate memory.
template <typename Element>
void transposeTiles(const void* src, std::int64_t rows, std::int64_t cols, void* dst,
                    std::int64_t dstPitch) {
  const auto* from = static_cast<const Element*>(src);
  auto* to = static_cast<Element*>(dst);
  for (std::int64_t r0 = 0; r0 < rows; r0 += kTransposeTile) {
    for (std::int64_t c0 = 0; c0 < cols; c0 += kTransposeTile) {
      const std::int64_t r1 = std::min(rows, r0 + kTransposeTile);
      const std::int64_t c1 = std::min(cols, c0 + kTransposeTile);
      for (std::int64_t c = c0; c < c1; ++c) {
        for (std::int64_t r = r0; r < r1; ++r) to[c * dstPitch + r] = from[r * cols + c];
      }
    }
  }
}
}  // namespace

std::size_t elementBytes(TensorType type) {
  return type == TensorType::f32 ? sizeof(float) : sizeof(std::uint16_t);
}

float StoredSpan::at(std::int64_t i) const {
  switch (type_) {
    case TensorType::f32: {
      float value;
      // The index counts elements and is scaled to bytes here; memcpy reads the value without
      // requiring aligned storage or breaking aliasing rules.
      std::memcpy(&value, data_ + i * sizeof(float), sizeof value);
      return value;
    }
    case TensorType::f16: {
      std::uint16_t bits;
      std::memcpy(&bits, data_ + i * sizeof bits, sizeof bits);
      return Half::fromBits(bits).toFloat();
    }
    case TensorType::bf16: {
      std::uint16_t bits;
      std::memcpy(&bits, data_ + i * sizeof bits, sizeof bits);
      return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << kBfloat16Shift);
    }
  }
  return 0.0f;
}

void StoredSpan::toFloat(std::int64_t begin, std::int64_t n, float* out) const {
  const auto count = static_cast<std::size_t>(n);
  switch (type_) {
    case TensorType::f32:
      std::memcpy(out, data_ + begin * sizeof(float), count * sizeof(float));
      return;
    case TensorType::f16:
      convertHalfToFloat(reinterpret_cast<const Half*>(data_) + begin, out, count);
      return;
    case TensorType::bf16: {
      const auto* bits = reinterpret_cast<const std::uint16_t*>(data_) + begin;
      // Widens by bit position alone, so infinities, NaNs and signed zeros carry over exactly.
      for (std::size_t i = 0; i < count; ++i) {
        out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(bits[i]) << kBfloat16Shift);
      }
      return;
    }
  }
}

// Must mirror the two branches of the constructor: aligned_alloc memory goes back through
// std::free, and other placements through the BlockFree that recorded their size.
void Tensor::Free::operator()(void* p) const {
  if (block.placement == Placement::bySize) {
    std::free(p);
  } else {
    block(p);
  }
}

Tensor::Tensor(TensorType type, std::vector<std::int64_t> shape, Placement placement)
    : type_(type), shape_(std::move(shape)), count_(1) {
  // The product starts at 1, so an empty shape holds one element, and a zero dimension makes the
  // count 0.
  for (auto dimension : shape_) count_ *= static_cast<std::size_t>(dimension);
  const std::size_t bytes = count_ * elementBytes(type_);
  if (placement == Placement::bySize) {
    // Rounded up because aligned_alloc expects a multiple of the alignment, and to at least one
    // unit so that an empty tensor still gets a real block. With an alignment of 64, 100 bytes
    // would become 128 and 0 would become 64.
    const std::size_t rounded =
        std::max<std::size_t>((bytes + kBufferAlignment - 1) / kBufferAlignment, 1) *
        kBufferAlignment;
    storage_ = std::unique_ptr<void, Free>(std::aligned_alloc(kBufferAlignment, rounded),
                                           Free{BlockFree{bytes, placement}});
    if (!storage_) throw std::bad_alloc();
  } else {
    storage_ = std::unique_ptr<void, Free>(allocateBlock(bytes, placement),
                                           Free{BlockFree{bytes, placement}});
  }
}

FloatBuffer Tensor::toFloat() const {
  FloatBuffer out(count_);
  span().toFloat(0, static_cast<std::int64_t>(count_), out.data());
  return out;
}

void transposeElements(TensorType type, const void* src, std::int64_t rows, std::int64_t cols,
                       void* dst, std::int64_t dstPitch) {
  // Only the element size matters for a move, so f16 and bf16 share the 16-bit version, and
  // integer copies keep every bit pattern intact.
  if (elementBytes(type) == sizeof(std::uint32_t)) {
    transposeTiles<std::uint32_t>(src, rows, cols, dst, dstPitch);
  } else {
    transposeTiles<std::uint16_t>(src, rows, cols, dst, dstPitch);
  }
}

}  // namespace ml::internal
