#pragma once
// TextUtilities: the repetition measure of decoded output. The compression ratio is the byte
// size of some data divided by the size of its raw DEFLATE stream (no zlib header or trailer);
// a decoder stuck in a loop produces very compressible output and so a high ratio, which the
// fallback rules compare with DecodingOptions::compressionRatioThreshold (2.4 by default).
//
//   TextUtilities::compressionRatio(std::vector<std::int64_t>{1, 2, 3});  // 12 bytes / deflated
//   TextUtilities::compressionRatio("");                                    // +infinity
//
// Token ids are measured as 32-bit little-endian integers, 4 bytes each. A failing compressor
// (or text that is not UTF-8) gives +infinity, which exceeds every finite threshold. Pure
// functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace engine {

struct TextUtilities {
  // The DEFLATE level every ratio is measured at; thresholds are compared against it.
  static constexpr int kCompressionLevel = 5;

  static float compressionRatio(std::span<const std::int64_t> tokens);
  static float compressionRatio(const std::vector<std::int64_t>& tokens) {
    return compressionRatio(std::span<const std::int64_t>(tokens));
  }
  static float compressionRatio(std::string_view text);
  static float compressionRatio(const char* text) {
    return compressionRatio(std::string_view(text));
  }
};

// Engine-level forms of the two measures.
inline float compressionRatio(const std::vector<std::int64_t>& tokens) {
  return TextUtilities::compressionRatio(tokens);
}
inline float compressionRatio(std::string_view text) {
  return TextUtilities::compressionRatio(text);
}

namespace internal {
// The size of the raw DEFLATE stream of `bytes` at kCompressionLevel; nullopt on failure.
std::optional<std::size_t> deflatedSize(std::span<const unsigned char> bytes);
}  // namespace internal

}  // namespace engine
