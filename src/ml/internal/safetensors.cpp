/*
 * Maps a weights file read-only, turns its JSON header into a table of tensors, and copies tensors
 * out of the mapping on request. The constructor does the structural checking: an entry reaches
 * tensors_ only with a known type, a byte range inside the data area and a length that matches its
 * shape. read() relies on that and computes source addresses without checking bounds again. What
 * the header alone cannot settle is left to read(): whether type and shape are the ones the caller
 * expects, and whether the values are finite. Faults in the contents go through fail(), so they
 * carry the model name and the path.
 */
#include "ml/internal/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ml/half.h"
#include "ml/model_error.h"

namespace ml::internal {

namespace {

// The data area starts at this size plus the header length, so offsets in the header are never
// offsets into the file.
constexpr std::uint64_t kHeaderLengthBytes = 8;
// Bytes of a tensor checked and copied before their mapped pages are released (a multiple
// of every element size).
constexpr std::size_t kCopySliceBytes = std::size_t{4} << 20;

// The exponent field of each stored type: all ones marks an infinity or NaN.
constexpr std::uint32_t kF32ExponentMask = 0x7F800000;
// With the exponent all ones, a zero fraction means infinity and any other fraction means NaN:
// 0x7F800000 is an infinity, 0x7FC00000 a NaN.
constexpr std::uint32_t kF32FractionMask = 0x007FFFFF;
constexpr std::uint16_t kBf16ExponentMask = 0x7F80;
constexpr std::uint16_t kBf16FractionMask = 0x007F;

// Index of the first NaN or infinity among `count` elements of `bits`, or -1. One pass
// with integer tests that vectorise; the second pass runs only on a bad tensor.
template <typename Bits>
std::int64_t firstNonFinite(const std::uint8_t* bytes, std::size_t count, Bits exponentMask) {
  // Loads through memcpy because a tensor's offset comes from the file and need not be aligned for
  // its element type.
  const auto bitsAt = [bytes](std::size_t i) {
    Bits bits;
    std::memcpy(&bits, bytes + i * sizeof(Bits), sizeof(Bits));
    return bits;
  };
  bool any = false;
  // No early exit here: a loop without a data-dependent branch is what lets the compiler vectorise
  // it, and a good tensor has to be scanned to its end anyway.
  for (std::size_t i = 0; i < count; ++i) any |= (bitsAt(i) & exponentMask) == exponentMask;
  if (!any) return -1;
  for (std::size_t i = 0; i < count; ++i) {
    if ((bitsAt(i) & exponentMask) == exponentMask) return static_cast<std::int64_t>(i);
  }
  return -1;
}

// "NaN" or "an infinite value" for the element at `index`, known to be one of them.
bool isNaNAt(const std::uint8_t* bytes, TensorType type, std::int64_t index) {
  // Looks at the fraction bits alone, so the answer holds only for an element whose exponent is
  // already known to be all ones; an ordinary 1.5 would also count as NaN here.
  switch (type) {
    case TensorType::f32: {
      std::uint32_t bits;
      std::memcpy(&bits, bytes + index * 4, 4);
      return (bits & kF32FractionMask) != 0;
    }
    case TensorType::f16: {
      std::uint16_t bits;
      std::memcpy(&bits, bytes + index * 2, 2);
      return (bits & Half::kFractionMask) != 0;
    }
    case TensorType::bf16: {
      std::uint16_t bits;
      std::memcpy(&bits, bytes + index * 2, 2);
      return (bits & kBf16FractionMask) != 0;
    }
  }
  return false;
}

}  // namespace

// For error messages: {2, 3} gives "[2, 3]" and an empty shape gives "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

void SafetensorsFile::fail(const std::string& what) const {
  throw ModelError(ModelError::Kind::invalidWeights,
                   modelName_ + ": " + path_.string() + ": " + what);
}

const char* toString(TensorType type) {
  switch (type) {
    case TensorType::f32:
      return "F32";
    case TensorType::f16:
      return "F16";
    case TensorType::bf16:
      return "BF16";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so the compiler
  // can warn when a new type lacks a case.
  return "?";
}

// Compares against toString() instead of keeping a second list of names, so the two cannot drift
// apart. The match is exact: "f16" in lower case is not recognised.
std::optional<TensorType> parseTensorType(const std::string& text) {
  for (auto type : {TensorType::f32, TensorType::f16, TensorType::bf16}) {
    if (text == toString(type)) return type;
  }
  return std::nullopt;
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path, std::string modelName,
                                 std::optional<TensorType> requiredType)
    : path_(path), modelName_(std::move(modelName)), requiredType_(requiredType) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by exec.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    throw ModelError(ModelError::Kind::modelNotFound,
                     modelName_ + ": cannot open " + path.string() + ": " + std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw ModelError(ModelError::Kind::modelNotFound,
                     modelName_ + ": " + path.string() + " is not a regular file");
  }
  size_ = static_cast<std::uint64_t>(status.st_size);
  try {
    // Must come before the mapping: mmap refuses a length of zero, and the loop below reads eight
    // bytes without further checks.
    if (size_ < kHeaderLengthBytes) {
      fail("truncated header: the file has " + std::to_string(size_) +
           " bytes, the header length alone needs 8");
    }
    void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    // mapping_ is assigned only after this test, so on failure it is still null and the handler
    // below does not try to unmap MAP_FAILED.
    if (mapped == MAP_FAILED) fail(std::string("cannot map the file: ") + std::strerror(errno));
    mapping_ = static_cast<const std::uint8_t*>(mapped);

    std::uint64_t headerLength = 0;
    // Assembles the little-endian length byte by byte, whatever the byte order of the host: the
    // bytes 10 02 00 ... (hex) give 0x10 + 0x200 = 528.
    for (std::uint64_t i = 0; i < kHeaderLengthBytes; ++i) {
      headerLength |= static_cast<std::uint64_t>(mapping_[i]) << (8 * i);
    }
    // Compared by subtraction, which cannot wrap because size_ is at least 8 here. Adding 8 to a
    // huge header length could wrap and pass the test.
    if (headerLength > size_ - kHeaderLengthBytes) {
      fail("header length " + std::to_string(headerLength) + " runs past the end of the file (" +
           std::to_string(size_) + " bytes)");
    }
    dataStart_ = kHeaderLengthBytes + headerLength;
    const std::uint64_t dataSize = size_ - dataStart_;

    nlohmann::json header = nlohmann::json::parse(
        mapping_ + kHeaderLengthBytes, mapping_ + dataStart_, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, the parser reports malformed text as a discarded value, so the error
    // can be raised through fail() with the path in it.
    if (header.is_discarded()) fail("the header is not valid JSON");
    if (!header.is_object()) fail("the header is not a JSON object");

    for (const auto& [name, entry] : header.items()) {
      // A reserved key of the format: it holds free-form text about the file, not a tensor.
      if (name == "__metadata__") continue;
      const std::string where = "tensor \"" + name + "\": ";
      if (!entry.is_object()) fail(where + "entry is not an object");
      TensorInfo info;
      const auto dtype = entry.find("dtype");
      if (dtype == entry.end() || !dtype->is_string()) fail(where + "missing \"dtype\"");
      const auto& dtypeText = dtype->get_ref<const std::string&>();
      const auto type = parseTensorType(dtypeText);
      if (!type) fail(where + "unsupported dtype \"" + dtypeText + "\" (F32, F16 or BF16)");
      info.type = *type;
      const auto shape = entry.find("shape");
      if (shape == entry.end() || !shape->is_array()) fail(where + "missing \"shape\"");
      // Starts at 1 so that an empty shape, a scalar, counts as one element. A dimension of 0
      // makes the count 0, and the entry must then span zero bytes.
      std::uint64_t count = 1;
      for (const auto& dimension : *shape) {
        // Refuses negative numbers and also fractions such as 2.0, which the parser stores as
        // floating point.
        if (!dimension.is_number_unsigned()) fail(where + "shape holds a non-integer");
        const auto value = dimension.get<std::uint64_t>();
        // The first test keeps the cast to int64 below from changing the value; the second catches
        // a product that no longer fits in 64 bits, which would otherwise wrap to a small count
        // and match a small byte range.
        if (value > static_cast<std::uint64_t>(INT64_MAX) ||
            __builtin_mul_overflow(count, value, &count)) {
          fail(where + "shape overflows");
        }
        info.shape.push_back(static_cast<std::int64_t>(value));
      }
      const auto offsets = entry.find("data_offsets");
      // The order matters: the array type and the size of 2 are established before elements 0 and
      // 1 are touched.
      if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2 ||
          !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
        fail(where + "missing \"data_offsets\"");
      }
      info.begin = (*offsets)[0].get<std::uint64_t>();
      info.end = (*offsets)[1].get<std::uint64_t>();
      std::uint64_t bytes = 0;
      if (__builtin_mul_overflow(count, elementBytes(info.type), &bytes)) {
        fail(where + "size overflows");
      }
      // With begin <= end <= dataSize established, the subtraction below cannot wrap and read()
      // stays inside the mapping.
      if (info.begin > info.end || info.end > dataSize) {
        fail(where + "data offsets [" + std::to_string(info.begin) + ", " +
             std::to_string(info.end) + "] lie outside the " + std::to_string(dataSize) +
             " data bytes");
      }
      // An F16 tensor of shape [2, 3] has 6 elements and must span exactly 12 bytes; a longer
      // range is refused as well as a shorter one.
      if (info.end - info.begin != bytes) {
        fail(where + "holds " + std::to_string(info.end - info.begin) + " bytes, its shape " +
             shapeText(info.shape) + " needs " + std::to_string(bytes));
      }
      tensors_.emplace(name, std::move(info));
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the mapping and the
    // descriptor are given back here before the error goes on.
    if (mapping_ != nullptr) ::munmap(const_cast<std::uint8_t*>(mapping_), size_);
    ::close(fd_);
    throw;
  }
}

SafetensorsFile::~SafetensorsFile() {
  if (mapping_ != nullptr) ::munmap(const_cast<std::uint8_t*>(mapping_), size_);
  if (fd_ >= 0) ::close(fd_);
}

void SafetensorsFile::checkFinite(const std::string& name, TensorType type,
                                  const std::uint8_t* bytes, std::size_t count,
                                  std::size_t firstElement) const {
  // Position within this slice, not within the tensor. The message adds firstElement: for F32 the
  // second 4 MiB slice starts at element 1048576, so a bad value at 5 is reported as element
  // 1048581.
  std::int64_t bad = -1;
  switch (type) {
    case TensorType::f32:
      bad = firstNonFinite<std::uint32_t>(bytes, count, kF32ExponentMask);
      break;
    case TensorType::f16:
      bad = firstNonFinite<std::uint16_t>(bytes, count, Half::kExponentMask);
      break;
    case TensorType::bf16:
      bad = firstNonFinite<std::uint16_t>(bytes, count, kBf16ExponentMask);
      break;
  }
  // A NaN or infinite weight would turn every prediction into NaN; refuse the model.
  if (bad >= 0) {
    fail("tensor \"" + name + "\" holds " +
         (isNaNAt(bytes, type, bad) ? "NaN" : "an infinite value") + " at element " +
         std::to_string(firstElement + static_cast<std::size_t>(bad)));
  }
}

Tensor SafetensorsFile::read(const std::string& name, const std::vector<std::int64_t>& shape,
                             Layout layout, Placement placement) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) fail("missing tensor \"" + name + "\"");
  const TensorInfo& info = it->second;
  // Without a required type, a file may mix types, and each tensor is returned in its own.
  if (requiredType_ && info.type != *requiredType_) {
    fail("tensor \"" + name + "\" is " + toString(info.type) + ", model.json declares " +
         toString(*requiredType_));
  }
  if (info.shape != shape) {
    fail("tensor \"" + name + "\" has shape " + shapeText(info.shape) + ", the model needs " +
         shapeText(shape));
  }
  const std::size_t bytes = info.end - info.begin;
  const std::size_t element = elementBytes(info.type);
  const std::uint8_t* source = mapping_ + dataStart_ + info.begin;
  const bool transposed = layout == Layout::transposed;
  if (transposed && shape.size() != 2) fail("tensor \"" + name + "\" is not a matrix");
  std::vector<std::int64_t> heldShape = shape;
  if (transposed) std::swap(heldShape[0], heldShape[1]);
  Tensor tensor(info.type, std::move(heldShape), placement);
  auto* target = static_cast<std::uint8_t*>(tensor.data());
  // Checked, copied and released a slice at a time (of whole rows when transposed), so that a
  // large tensor (a vocabulary's embedding) is never resident twice: as mapped file pages and
  // as the copy.
  const std::size_t rowBytes =
      transposed ? static_cast<std::size_t>(shape[1]) * element : std::max<std::size_t>(bytes, 1);
  // Rounds the slice down to whole rows, but to one row at least: rows of 3000 bytes give 1398
  // rows, 4194000 bytes, and a row longer than 4 MiB is a slice by itself.
  const std::size_t sliceBytes = std::max(kCopySliceBytes / rowBytes, std::size_t{1}) * rowBytes;
  const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(source);
  // Pages shared with a neighbouring tensor are left alone.
  std::uintptr_t released = (start + pageSize - 1) / pageSize * pageSize;
  for (std::size_t done = 0; done < bytes;) {
    // The last slice takes what remains: 10 MiB as stored go in slices of 4, 4 and 2 MiB. An empty
    // tensor never enters the loop.
    const std::size_t slice = std::min(transposed ? sliceBytes : kCopySliceBytes, bytes - done);
    // Checks before copying, while the slice's pages are about to be read anyway, so the copy
    // finds them in memory.
    checkFinite(name, info.type, source + done, slice / element, done / element);
    if (transposed) {
      const auto firstRow = static_cast<std::int64_t>(done / rowBytes);
      // Source row r becomes column r of the result, so a slice that starts at row 2048 writes
      // from column 2048 on, in result rows shape[0] elements apart.
      transposeElements(info.type, source + done, static_cast<std::int64_t>(slice / rowBytes),
                        shape[1], target + firstRow * static_cast<std::int64_t>(element), shape[0]);
    } else {
      std::memcpy(target + done, source + done, slice);
    }
    done += slice;
    // Rounds down, as the start was rounded up, so only pages wholly inside the tensor go. With
    // 4096-byte pages, a tensor at 10000 to 20000 releases 12288 to 16384.
    const std::uintptr_t last = (start + done) / pageSize * pageSize;
    // A tensor that covers no whole page leaves `last` below `released`; without this test the
    // unsigned length would wrap. Released pages are read from the file again if the tensor is
    // read twice.
    if (last > released) {
      ::madvise(reinterpret_cast<void*>(released), last - released, MADV_DONTNEED);
      released = last;
    }
  }
  return tensor;
}

FloatBuffer SafetensorsFile::readFloat(const std::string& name,
                                       const std::vector<std::int64_t>& shape) const {
  // Goes through read(), so the same checks apply and `shape` is the stored one.
  return read(name, shape).toFloat();
}

}  // namespace ml::internal
