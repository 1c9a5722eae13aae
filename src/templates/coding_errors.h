#pragma once
// Errors of the serialized forms of tokens and syntax trees.
//
// Reading throws collections::DecodingError (the kind shared with the ordered collections,
// whose pair arrays appear inside tree documents), or TypeMismatchError, a DecodingError of
// kind typeMismatch that also names the type that was being read ("Expression", "Token.Kind",
// "String", ...). The coding path lists the keys from the document root to the failing value,
// array positions written "Index N".
//
// Writing fails only for a floating-point literal that JSON cannot hold (NaN or an infinity):
// EncodingError, instead of a document that would silently read back as something else.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "collections/decoding_error.h"

namespace templates {

class TypeMismatchError : public collections::DecodingError {
 public:
  TypeMismatchError(std::string subjectType, std::vector<std::string> codingPath,
                    const std::string& message)
      : collections::DecodingError(Kind::typeMismatch, std::move(codingPath), message),
        subjectType_(std::move(subjectType)) {}

  const std::string& subjectType() const { return subjectType_; }

 private:
  std::string subjectType_;
};

class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace templates
