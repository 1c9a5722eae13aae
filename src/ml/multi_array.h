#pragma once
// ml::MultiArray: a multi-dimensional array of numbers, the currency between the engine and
// the models (inputs, outputs, caches, masks).
//
// An array is a handle on shared storage: copying a MultiArray makes a second handle on the
// same elements (what the engine relies on when it hands one model's output to the next
// without a copy); clone() makes an independent copy. A handle is not synchronised: an array
// must not be written while another thread reads it.
//
// Layout: `shape` and `strides` are in elements, outermost dimension first. The element at
// index (i0, i1, ...) lives at data() + (i0*strides[0] + i1*strides[1] + ...) * elementSize.
// Arrays made with a shape alone are contiguous, row-major, zero-filled:
//
//   shape [2, 3]  strides [3, 1]     storage: a00 a01 a02 a10 a11 a12
//
// Arrays made with explicit strides may leave gaps ("padded rows"); their storage is sized
// to reach the last element:
//
//   shape [2, 3]  strides [4, 1]     storage: a00 a01 a02  .  a10 a11 a12
//
// Every storage has a number of its own (never reused) and a count of the writes made to it;
// contentStamp() gives both, so a model can tell an array it has seen before from one whose
// contents may have changed without comparing the elements. Each mutating access counts as a
// write: setValue(), fill(), and handing out a writable pointer (data(), dataAs(), elements()
// on a non-const array). Writes through such a pointer count as made when it was taken, so take
// it afresh for each round of writes rather than keeping it across model calls.
//
// A "linear index" is the position in row-major order over the shape (0 ... count-1),
// whatever the strides; an index tuple names one element per dimension. Element accessors
// check bounds and throw std::out_of_range; typed data access checks the element type and
// throws std::invalid_argument.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ml/half.h"

namespace ml {

enum class MultiArrayDataType { float16, float32, float64, int32 };

// What an array's elements are, as far as identity tells: equal stamps of two arrays with
// equal shape, strides and type mean equal elements (see MultiArray::contentStamp()).
struct ContentStamp {
  std::uint64_t storage = 0;     // the storage's own number
  std::uint64_t generation = 0;  // writes to that storage so far
  std::int64_t base = 0;         // element (0, ..., 0)'s place in the storage
  bool operator==(const ContentStamp&) const = default;
};

std::size_t elementSize(MultiArrayDataType type);
std::string_view toString(MultiArrayDataType type);  // "float16", "float32", "float64", "int32"

// The element type of a C++ type: MultiArrayDataTypeOf<Half>::value == float16.
template <typename T>
struct MultiArrayDataTypeOf;
template <>
struct MultiArrayDataTypeOf<Half> {
  static constexpr MultiArrayDataType value = MultiArrayDataType::float16;
};
template <>
struct MultiArrayDataTypeOf<float> {
  static constexpr MultiArrayDataType value = MultiArrayDataType::float32;
};
template <>
struct MultiArrayDataTypeOf<double> {
  static constexpr MultiArrayDataType value = MultiArrayDataType::float64;
};
template <>
struct MultiArrayDataTypeOf<std::int32_t> {
  static constexpr MultiArrayDataType value = MultiArrayDataType::int32;
};

class MultiArray {
 public:
  // An empty float32 array of shape [0].
  MultiArray();
  // Contiguous, zero-filled. Throws std::invalid_argument for an empty shape, a negative
  // dimension or a size that overflows.
  MultiArray(std::vector<std::int64_t> shape, MultiArrayDataType dataType);
  // Explicit non-negative strides (one per dimension); zero-filled storage that reaches the
  // element with the largest offset.
  MultiArray(std::vector<std::int64_t> shape, MultiArrayDataType dataType,
             std::vector<std::int64_t> strides);

  const std::vector<std::int64_t>& shape() const { return shape_; }
  const std::vector<std::int64_t>& strides() const { return strides_; }
  MultiArrayDataType dataType() const { return dataType_; }
  std::int64_t count() const { return count_; }
  std::size_t elementByteSize() const { return elementSize(dataType_); }
  // True when the strides are the row-major strides of the shape (no gaps).
  bool isContiguous() const;

  // Address of element (0, ..., 0).
  void* data();
  const void* data() const;
  // Typed address of element (0, ..., 0); T must match dataType().
  template <typename T>
  T* dataAs() {
    checkType(MultiArrayDataTypeOf<T>::value);
    return static_cast<T*>(data());
  }
  template <typename T>
  const T* dataAs() const {
    checkType(MultiArrayDataTypeOf<T>::value);
    return static_cast<const T*>(data());
  }
  // All elements as one span, for contiguous arrays only (throws std::logic_error otherwise).
  template <typename T>
  std::span<T> elements() {
    checkContiguous();
    return {dataAs<T>(), static_cast<std::size_t>(count_)};
  }
  template <typename T>
  std::span<const T> elements() const {
    checkContiguous();
    return {dataAs<T>(), static_cast<std::size_t>(count_)};
  }

  // Storage offset (in elements) of an index tuple / a linear index; bounds-checked.
  std::int64_t offset(std::span<const std::int64_t> index) const;
  std::int64_t offset(std::initializer_list<std::int64_t> index) const {
    return offset(std::span<const std::int64_t>(index.begin(), index.size()));
  }
  std::int64_t offsetOfLinearIndex(std::int64_t linearIndex) const;

  // Element read and write as double (exact for every element type). Writing rounds to
  // nearest-even for float16/float32; int32 truncates toward zero and throws
  // std::invalid_argument for NaN or a value outside the int32 range.
  double value(std::int64_t linearIndex) const;
  void setValue(std::int64_t linearIndex, double value);
  double value(std::span<const std::int64_t> index) const;
  void setValue(std::span<const std::int64_t> index, double value);
  double value(std::initializer_list<std::int64_t> index) const {
    return value(std::span<const std::int64_t>(index.begin(), index.size()));
  }
  void setValue(std::initializer_list<std::int64_t> index, double v) {
    setValue(std::span<const std::int64_t>(index.begin(), index.size()), v);
  }

  // Writes `value` (converted as setValue does) into every element.
  void fill(double value);

  // A contiguous deep copy with the same shape and type.
  MultiArray clone() const;
  // A handle on the same storage with another shape and strides, starting `offset` elements
  // after this array's element (0, ..., 0). Throws std::out_of_range when the view would
  // reach outside the storage.
  MultiArray view(std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
                  std::int64_t offset = 0) const;
  bool sharesStorageWith(const MultiArray& other) const { return storage_ == other.storage_; }
  // The storage's number and write count, and where this array starts in it.
  ContentStamp contentStamp() const;

 private:
  struct Storage;
  void checkType(MultiArrayDataType expected) const;
  void checkContiguous() const;
  std::byte* elementAddress(std::int64_t offset) const;

  std::shared_ptr<Storage> storage_;
  std::int64_t base_ = 0;  // offset of element (0, ..., 0) in the storage, in elements
  std::vector<std::int64_t> shape_;
  std::vector<std::int64_t> strides_;
  std::int64_t count_ = 0;
  MultiArrayDataType dataType_ = MultiArrayDataType::float32;
};

// Row-major strides of a shape: [2, 3, 4] -> [12, 4, 1].
std::vector<std::int64_t> rowMajorStrides(std::span<const std::int64_t> shape);

}  // namespace ml
