#pragma once
// DecodingError: why a collection could not be rebuilt from its encoded (JSON) form.
// `what()` is the exact message; `codingPath` names the container that failed, outermost
// first (empty at the top level).
//
//   throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Duplicate key at offset 2");

#include <stdexcept>
#include <string>
#include <vector>

namespace collections {

class DecodingError : public std::runtime_error {
 public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

  DecodingError(Kind kind, std::vector<std::string> codingPath, const std::string& message)
      : std::runtime_error(message), kind_(kind), codingPath_(std::move(codingPath)) {}

  Kind kind() const { return kind_; }
  const std::vector<std::string>& codingPath() const { return codingPath_; }
  std::string debugDescription() const { return what(); }

 private:
  Kind kind_;
  std::vector<std::string> codingPath_;
};

}  // namespace collections
