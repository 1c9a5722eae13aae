#pragma once
// The SHA-256 of bytes as 64 lower-case hexadecimal digits, computed by OpenSSL in one call: the
// reference that tests compare the hub client's own digests with, so that no test checks that
// code with itself.
//
//   const std::string tag = quillo_test::sha256Hex(content);

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillo_test {

inline std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("OpenSSL could not compute a SHA-256");
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace quillo_test
