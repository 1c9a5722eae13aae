#pragma once
// internal::SafetensorsFile: a memory-mapped weights file in the safetensors layout.
//
//   offset 0        8                    8+N                                  end
//          [ N: u64 LE ][ JSON header (N bytes) ][ tensor bytes ...................... ]
//   header: {"name": {"dtype": "F16", "shape": [d, k], "data_offsets": [begin, end]}, ...}
//   offsets are relative to the first byte after the header.
//
// Opening checks the whole header (length within the file, valid JSON, known dtypes, offsets
// inside the data area and matching shape x element size). read() copies one tensor, in the
// type it is stored in, after checking its type, its shape and that every value is finite,
// dropping the mapped pages as it goes, so that loading keeps little more than the weights
// resident (and a file replaced on disk cannot fault a loaded model).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ml/internal/buffer.h"
#include "ml/internal/tensor.h"

namespace ml::internal {

struct TensorInfo {
  TensorType type = TensorType::f32;
  std::vector<std::int64_t> shape;
  std::uint64_t begin = 0;  // relative to the data area
  std::uint64_t end = 0;
};

class SafetensorsFile {
 public:
  // `modelName` prefixes every error message. With `requiredType`, read() refuses a
  // tensor stored in another type. Throws ModelError.
  SafetensorsFile(const std::filesystem::path& path, std::string modelName,
                  std::optional<TensorType> requiredType = std::nullopt);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }
  const std::filesystem::path& path() const { return path_; }
  const std::optional<TensorType>& requiredType() const { return requiredType_; }
  // How read() lays a tensor out: as stored, or (a matrix) transposed.
  enum class Layout { asStored, transposed };
  // The tensor `name` as stored (or its transpose, of shape [shape[1], shape[0]]), in a
  // block of `placement`; throws ModelError when it is missing, its shape differs, it is not
  // of the required type or it holds a NaN or an infinity.
  Tensor read(const std::string& name, const std::vector<std::int64_t>& shape,
              Layout layout = Layout::asStored, Placement placement = Placement::bySize) const;
  // read() converted to fp32.
  FloatBuffer readFloat(const std::string& name, const std::vector<std::int64_t>& shape) const;

 private:
  [[noreturn]] void fail(const std::string& what) const;
  // Throws naming the tensor and the element when `count` elements hold a NaN or infinity;
  // `bytes` holds the tensor's elements from `firstElement` on.
  void checkFinite(const std::string& name, TensorType type, const std::uint8_t* bytes,
                   std::size_t count, std::size_t firstElement) const;

  std::filesystem::path path_;
  std::string modelName_;
  std::optional<TensorType> requiredType_;
  int fd_ = -1;
  const std::uint8_t* mapping_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t dataStart_ = 0;
  std::map<std::string, TensorInfo> tensors_;
};

std::string shapeText(const std::vector<std::int64_t>& shape);
// "F32", "F16", "BF16": the dtype names of the header; parseTensorType() reads them back.
const char* toString(TensorType type);
std::optional<TensorType> parseTensorType(const std::string& text);

}  // namespace ml::internal
