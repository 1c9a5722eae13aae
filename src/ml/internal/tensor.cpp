#include "ml/internal/tensor.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ml/half.h"

namespace ml::internal {

namespace {
constexpr int kBfloat16Shift = 16;  // bf16 is the top half of a float's bits
constexpr std::size_t kAlignment = 64;
}  // namespace

std::size_t elementBytes(TensorType type) {
  return type == TensorType::f32 ? sizeof(float) : sizeof(std::uint16_t);
}

float StoredSpan::at(std::int64_t i) const {
  switch (type_) {
    case TensorType::f32: {
      float value;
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
      for (std::size_t i = 0; i < count; ++i) {
        out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(bits[i]) << kBfloat16Shift);
      }
      return;
    }
  }
}

void Tensor::Free::operator()(void* p) const {
  std::free(p);
}

Tensor::Tensor(TensorType type, std::vector<std::int64_t> shape)
    : type_(type), shape_(std::move(shape)), count_(1) {
  for (auto dimension : shape_) count_ *= static_cast<std::size_t>(dimension);
  std::size_t bytes = (count_ * elementBytes(type_) + kAlignment - 1) / kAlignment * kAlignment;
  if (bytes == 0) bytes = kAlignment;
  storage_.reset(std::aligned_alloc(kAlignment, bytes));
  if (!storage_) throw std::bad_alloc();
}

FloatBuffer Tensor::toFloat() const {
  FloatBuffer out(count_);
  span().toFloat(0, static_cast<std::int64_t>(count_), out.data());
  return out;
}

}  // namespace ml::internal
