/*
 * Implements a multi-dimensional number array as a light handle on a reference-counted block of
 * bytes. The constructors check shape and strides before sizing the block, and an access turns an
 * index into an element offset, adds the handle's base and scales to bytes. Copies and views point
 * at the same storage object, which also holds the write count, so a change through one handle
 * shows in the stamp of the others. Single elements pass through double on their way in and out,
 * whatever type is stored.
 */
#include "ml/multi_array.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/number_format.h"
#include "ml/internal/buffer.h"

namespace ml {

namespace {

// Storage is cache-line aligned so that vector loads of whole rows never split lines.
constexpr std::size_t kStorageAlignment = 64;

// Formats index tuples as well as shapes for the error messages; an empty span gives "[]".
std::string shapeText(std::span<const std::int64_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// Signed overflow is undefined in C++, so the product is tested by the builtin rather than
// computed first and examined afterwards.
std::int64_t multiplyOrThrow(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) {
    throw std::invalid_argument("MultiArray: size overflows");
  }
  return result;
}

// A zero dimension is legal and gives a count of 0, but the dimensions after it are still checked,
// so [0, -1] throws.
std::int64_t countOf(std::span<const std::int64_t> shape) {
  if (shape.empty()) throw std::invalid_argument("MultiArray: shape must not be empty");
  std::int64_t count = 1;
  for (std::int64_t dimension : shape) {
    if (dimension < 0) {
      throw std::invalid_argument("MultiArray: negative dimension in shape " + shapeText(shape));
    }
    count = multiplyOrThrow(count, dimension);
  }
  return count;
}

// Number of storage elements needed to reach every index (0 for an empty array).
std::int64_t extentOf(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides) {
  // With non-negative strides the farthest element is the last index of each dimension: shape [2,
  // 3] with strides [4, 1] gives 1*4 + 2*1 = 6, hence an extent of 7.
  std::int64_t last = 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) return 0;
    std::int64_t reach = multiplyOrThrow(shape[i] - 1, strides[i]);
    if (__builtin_add_overflow(last, reach, &last)) {
      throw std::invalid_argument("MultiArray: size overflows");
    }
  }
  return last + 1;
}

// Only uniqueness matters here, so relaxed ordering is enough. Counting from 1 keeps 0 for a
// default-constructed ContentStamp, which therefore matches no real storage.
std::uint64_t nextStorageNumber() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The block and its identity, held by shared_ptr from each handle and view, so it lives until the
// last of them is gone.
struct MultiArray::Storage {
  // Storage from this size on (a model's output: a window's features or encoder states) is a
  // mapped block, kept for reuse when freed (see internal/buffer.h), so that the output of a
  // later call lands on pages already faulted in; from the allocator it would get fresh pages
  // or not as the allocator's thresholds stand.
  static constexpr std::size_t kMappedBytes = std::size_t{256} << 10;

  std::unique_ptr<std::byte[], internal::BlockFree> bytes;
  // Elements the array asked for, without the rounding of the block; view() checks its reach
  // against this. It is 0 for an empty array although a block exists.
  std::int64_t elementCount = 0;
  const std::uint64_t number = nextStorageNumber();
  std::atomic<std::uint64_t> generation{0};

  // The atomic keeps the count itself consistent between threads; it does not order the element
  // writes, which callers must synchronise.
  void written() { generation.fetch_add(1, std::memory_order_relaxed); }

  Storage(std::int64_t elements, std::size_t elementBytes)
      : bytes(allocate(elements, elementBytes)), elementCount(elements) {}

  static std::unique_ptr<std::byte[], internal::BlockFree> allocate(std::int64_t elements,
                                                                    std::size_t elementBytes) {
    // At least one element is allocated, so an empty array still has a real address for data() and
    // memcpy.
    std::size_t size = static_cast<std::size_t>(multiplyOrThrow(
        std::max<std::int64_t>(elements, 1), static_cast<std::int64_t>(elementBytes)));
    // Rounds up to whole 64-byte lines: 100 floats are 400 bytes and become 448. The mapping
    // threshold below is compared with this rounded size.
    size = (size + kStorageAlignment - 1) / kStorageAlignment * kStorageAlignment;
    const auto placement =
        size >= kMappedBytes ? internal::Placement::mapped : internal::Placement::bySize;
    return std::unique_ptr<std::byte[], internal::BlockFree>(
        static_cast<std::byte*>(internal::allocateBlock(size, placement)),
        internal::BlockFree{size, placement});
  }
};

std::size_t elementSize(MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::float16:
      return sizeof(Half);
    case MultiArrayDataType::float32:
      return sizeof(float);
    case MultiArrayDataType::float64:
      return sizeof(double);
    case MultiArrayDataType::int32:
      return sizeof(std::int32_t);
  }
  return 0;
}

std::string_view toString(MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::float16:
      return "float16";
    case MultiArrayDataType::float32:
      return "float32";
    case MultiArrayDataType::float64:
      return "float64";
    case MultiArrayDataType::int32:
      return "int32";
  }
  return "unknown";
}

std::vector<std::int64_t> rowMajorStrides(std::span<const std::int64_t> shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  // Works outwards from the innermost stride of 1. A zero dimension counts as 1 so that the outer
  // strides stay positive: [2, 0, 4] gives [4, 4, 1].
  for (std::size_t i = shape.size(); i-- > 1;) {
    strides[i - 1] = multiplyOrThrow(strides[i], std::max<std::int64_t>(shape[i], 1));
  }
  return strides;
}

MultiArray::MultiArray() : MultiArray({0}, MultiArrayDataType::float32) {}

// The count is taken from the member because the parameter has been moved from; this relies on
// shape_ being declared before count_.
MultiArray::MultiArray(std::vector<std::int64_t> shape, MultiArrayDataType dataType)
    : shape_(std::move(shape)), count_(countOf(shape_)), dataType_(dataType) {
  strides_ = rowMajorStrides(shape_);
  storage_ = std::make_shared<Storage>(count_, elementSize(dataType_));
}

MultiArray::MultiArray(std::vector<std::int64_t> shape, MultiArrayDataType dataType,
                       std::vector<std::int64_t> strides)
    : shape_(std::move(shape)),
      strides_(std::move(strides)),
      count_(countOf(shape_)),
      dataType_(dataType) {
  if (strides_.size() != shape_.size()) {
    throw std::invalid_argument("MultiArray: " + std::to_string(strides_.size()) +
                                " strides for shape " + shapeText(shape_));
  }
  // extentOf() assumes that no element lies before element (0, ..., 0), which a negative stride
  // would break.
  for (std::int64_t stride : strides_) {
    if (stride < 0) throw std::invalid_argument("MultiArray: negative stride");
  }
  // The extent may exceed the count where there are gaps, or fall below it: shape [3] with stride
  // [0] needs one element, which all three indexes share.
  storage_ = std::make_shared<Storage>(extentOf(shape_, strides_), elementSize(dataType_));
}

// A dimension of size 1 is only ever indexed with 0, so its stride is ignored: shape [2, 1, 3]
// with strides [3, 99, 1] still counts as contiguous.
bool MultiArray::isContiguous() const {
  if (count_ == 0) return true;
  std::int64_t expected = 1;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    if (shape_[i] != 1 && strides_[i] != expected) return false;
    expected *= shape_[i];
  }
  return true;
}

// The count goes up when the pointer is handed out, since writes made through it later cannot be
// seen.
void* MultiArray::data() {
  storage_->written();
  return elementAddress(0);
}
// Leaves the write count alone, so readers should go through a const array; otherwise the stamp
// changes although the elements did not.
const void* MultiArray::data() const {
  return elementAddress(0);
}

// Does no bounds check: callers pass 0 or an offset already checked. It is const yet returns a
// writable address, so each mutating caller has to call written() itself.
std::byte* MultiArray::elementAddress(std::int64_t offset) const {
  return storage_->bytes.get() + static_cast<std::size_t>(base_ + offset) * elementByteSize();
}

void MultiArray::checkType(MultiArrayDataType expected) const {
  if (expected != dataType_) {
    throw std::invalid_argument("MultiArray: elements are " + std::string(toString(dataType_)) +
                                ", not " + std::string(toString(expected)));
  }
}

void MultiArray::checkContiguous() const {
  if (!isContiguous()) throw std::logic_error("MultiArray: elements of a strided array");
}

// The result is relative to this array's element (0, ..., 0); elementAddress() adds base_
// afterwards.
std::int64_t MultiArray::offset(std::span<const std::int64_t> index) const {
  if (index.size() != shape_.size()) {
    throw std::out_of_range("MultiArray: index " + shapeText(index) + " for shape " +
                            shapeText(shape_));
  }
  std::int64_t result = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index[i] < 0 || index[i] >= shape_[i]) {
      throw std::out_of_range("MultiArray: index " + shapeText(index) + " outside shape " +
                              shapeText(shape_));
    }
    result += index[i] * strides_[i];
  }
  return result;
}

// Peels off the innermost dimension first. For shape [2, 3] with strides [4, 1], index 4 gives 4 %
// 3 = 1 and then 1 % 2 = 1, so the offset is 1*1 + 1*4 = 5. The range check also rules out
// division by a zero dimension, because the count is then 0.
std::int64_t MultiArray::offsetOfLinearIndex(std::int64_t linearIndex) const {
  if (linearIndex < 0 || linearIndex >= count_) {
    throw std::out_of_range("MultiArray: linear index " + std::to_string(linearIndex) +
                            " outside " + std::to_string(count_) + " elements");
  }
  std::int64_t result = 0;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    result += (linearIndex % shape_[i]) * strides_[i];
    linearIndex /= shape_[i];
  }
  return result;
}

namespace {

// The bytes are copied into a typed variable with memcpy, which avoids reading raw storage through
// a pointer of another type.
double readElement(const std::byte* address, MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::float16: {
      Half h;
      std::memcpy(&h, address, sizeof h);
      return h.toFloat();
    }
    case MultiArrayDataType::float32: {
      float f;
      std::memcpy(&f, address, sizeof f);
      return f;
    }
    case MultiArrayDataType::float64: {
      double d;
      std::memcpy(&d, address, sizeof d);
      return d;
    }
    case MultiArrayDataType::int32: {
      std::int32_t i;
      std::memcpy(&i, address, sizeof i);
      return i;
    }
  }
  return 0;
}

// The element bytes of `value` for `type`, so that fill() converts once.
void encodeElement(double value, MultiArrayDataType type, std::byte* out) {
  switch (type) {
    case MultiArrayDataType::float16: {
      Half h(value);
      std::memcpy(out, &h, sizeof h);
      return;
    }
    case MultiArrayDataType::float32: {
      auto f = static_cast<float>(value);
      std::memcpy(out, &f, sizeof f);
      return;
    }
    case MultiArrayDataType::float64:
      std::memcpy(out, &value, sizeof value);
      return;
    case MultiArrayDataType::int32: {
      // Truncation toward zero; the bounds are exact doubles, so the check is exact too.
      constexpr double kLowerBound = static_cast<double>(std::numeric_limits<std::int32_t>::min());
      constexpr double kUpperBound =
          static_cast<double>(std::numeric_limits<std::int32_t>::max()) + 1.0;
      // Truncating first accepts 2147483647.9 as 2147483647 while 2147483648.0 is refused. The
      // negated test also refuses NaN, whose comparisons are false; casting such a value would be
      // undefined.
      const double truncated = std::trunc(value);
      if (!(truncated >= kLowerBound && truncated < kUpperBound)) {
        throw std::invalid_argument("MultiArray: " + base::formatDouble(value) +
                                    " does not fit an int32 element");
      }
      auto i = static_cast<std::int32_t>(truncated);
      std::memcpy(out, &i, sizeof i);
      return;
    }
  }
}

}  // namespace

double MultiArray::value(std::int64_t linearIndex) const {
  return readElement(elementAddress(offsetOfLinearIndex(linearIndex)), dataType_);
}

// The write is counted before the index and value are checked, so a call that throws still changes
// the stamp while the element keeps its value.
void MultiArray::setValue(std::int64_t linearIndex, double value) {
  storage_->written();
  encodeElement(value, dataType_, elementAddress(offsetOfLinearIndex(linearIndex)));
}

double MultiArray::value(std::span<const std::int64_t> index) const {
  return readElement(elementAddress(offset(index)), dataType_);
}

void MultiArray::setValue(std::span<const std::int64_t> index, double value) {
  storage_->written();
  encodeElement(value, dataType_, elementAddress(offset(index)));
}

void MultiArray::fill(double value) {
  std::byte pattern[sizeof(double)];
  // Encoding comes first so that a value the type cannot hold throws before the count or an
  // element changes.
  encodeElement(value, dataType_, pattern);
  storage_->written();
  const std::size_t size = elementByteSize();
  if (isContiguous()) {
    std::byte* out = elementAddress(0);
    for (std::int64_t i = 0; i < count_; ++i) std::memcpy(out + i * size, pattern, size);
    return;
  }
  // Strided arrays are written element by element, leaving the gaps untouched, since another view
  // of the storage may use them.
  for (std::int64_t i = 0; i < count_; ++i) {
    std::memcpy(elementAddress(offsetOfLinearIndex(i)), pattern, size);
  }
}

// A write anywhere in the storage changes the stamp of every view on it, overlapping or not.
// Shape, strides and type are not part of it and must be compared separately.
ContentStamp MultiArray::contentStamp() const {
  return {storage_->number, storage_->generation.load(std::memory_order_relaxed), base_};
}

// The copy gets its own storage and row-major strides, so gaps are dropped. Reading uses the const
// data(), which leaves the source's write count as it was.
MultiArray MultiArray::clone() const {
  MultiArray copy(shape_, dataType_);
  const std::size_t size = elementByteSize();
  if (isContiguous()) {
    std::memcpy(copy.data(), data(), static_cast<std::size_t>(count_) * size);
    return copy;
  }
  auto* out = static_cast<std::byte*>(copy.data());
  for (std::int64_t i = 0; i < count_; ++i) {
    std::memcpy(out + i * size, elementAddress(offsetOfLinearIndex(i)), size);
  }
  return copy;
}

MultiArray MultiArray::view(std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
                            std::int64_t offset) const {
  if (strides.size() != shape.size()) {
    throw std::invalid_argument("MultiArray: view with " + std::to_string(strides.size()) +
                                " strides for shape " + shapeText(shape));
  }
  MultiArray result;
  result.storage_ = storage_;
  result.dataType_ = dataType_;
  result.count_ = countOf(shape);
  for (std::int64_t stride : strides) {
    if (stride < 0) throw std::invalid_argument("MultiArray: negative stride");
  }
  // The limits are those of the whole storage, not of this array, so a negative offset is allowed
  // while the start stays at 0 or above. With 6 stored elements, a view of shape [3] and stride 1
  // fits at offset 3 (reach 6) and throws at 4 (reach 7). An empty view has extent 0 and needs
  // only a non-negative start.
  const std::int64_t extent = extentOf(shape, strides);
  std::int64_t begin = 0;
  std::int64_t reach = 0;
  if (__builtin_add_overflow(base_, offset, &begin) || begin < 0 ||
      (extent > 0 &&
       (__builtin_add_overflow(begin, extent, &reach) || reach > storage_->elementCount))) {
    throw std::out_of_range("MultiArray: view " + shapeText(shape) + " at offset " +
                            std::to_string(offset) + " reaches outside the storage");
  }
  result.base_ = begin;
  result.shape_ = std::move(shape);
  result.strides_ = std::move(strides);
  return result;
}

}  // namespace ml
