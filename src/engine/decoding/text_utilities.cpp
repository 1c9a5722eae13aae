/*
 * Measures how repetitive decoded output is by compressing it in memory and dividing the original
 * size by the compressed size. Both compressionRatio overloads reduce their input to bytes and go
 * through ratioOf to deflatedSize, which keeps only the length of the stream. Failures inside zlib
 * come back as nullopt and turn into infinity.
 */
#include "engine/decoding/text_utilities.h"

#include <zlib.h>

#include <bit>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/utf.h"
#include "engine/core/logging.h"

namespace engine {

namespace {

// Negative window bits ask zlib for a raw DEFLATE stream: no header, no checksum trailer.
constexpr int kRawDeflateWindowBits = -15;
constexpr int kMemoryLevel = 8;  // zlib's default
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The divisor is never 0, because DEFLATE emits an end-of-block code even for no input. An empty
// token list therefore gives 0, while empty text is answered with infinity before it gets here.
float ratioOf(std::span<const unsigned char> bytes) {
  std::optional<std::size_t> compressed = internal::deflatedSize(bytes);
  if (!compressed) return kInfinity;
  return static_cast<float>(bytes.size()) / static_cast<float>(*compressed);
}

}  // namespace

namespace internal {

std::optional<std::size_t> deflatedSize(std::span<const unsigned char> bytes) {
  // Zeroed allocator fields make zlib use its default memory functions.
  z_stream stream{};
  if (deflateInit2(&stream, TextUtilities::kCompressionLevel, Z_DEFLATED, kRawDeflateWindowBits,
                   kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    Logging::debug("Compression error: " + std::string(stream.msg ? stream.msg : "deflateInit2"));
    return std::nullopt;
  }
  // avail_in is a uInt, so a larger size would be cut short and the ratio wrong. The stream is
  // already initialised here and must be ended on this path too.
  if (bytes.size() > std::numeric_limits<uInt>::max()) {
    deflateEnd(&stream);
    Logging::debug("Compression error: input too large");
    return std::nullopt;
  }
  // deflateBound depends on the settings given to deflateInit2, so it comes after it. A buffer of
  // this size lets one Z_FINISH call complete the stream.
  std::vector<unsigned char> out(deflateBound(&stream, static_cast<uLong>(bytes.size())));
  stream.next_in = const_cast<unsigned char*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  std::size_t produced = stream.total_out;
  deflateEnd(&stream);
  // Any other status means the stream is unfinished, and its size would make the ratio too high.
  if (status != Z_STREAM_END) {
    Logging::debug("Compression error: deflate returned " + std::to_string(status));
    return std::nullopt;
  }
  return produced;
}

}  // namespace internal

float TextUtilities::compressionRatio(std::span<const std::int64_t> tokens) {
  static_assert(std::endian::native == std::endian::little, "ids are measured little-endian");
  std::vector<unsigned char> bytes;
  bytes.reserve(tokens.size() * sizeof(std::int32_t));
  for (std::int64_t token : tokens) {
    if (token < std::numeric_limits<std::int32_t>::min() ||
        token > std::numeric_limits<std::int32_t>::max()) {
      throw std::out_of_range("Token id " + std::to_string(token) + " does not fit 32 bits");
    }
    // Going through unsigned keeps the bit pattern of negative ids. Token 300 (0x012C) becomes the
    // bytes 2C 01 00 00.
    auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(token));
    for (std::size_t b = 0; b < sizeof(std::int32_t); ++b) {
      bytes.push_back(static_cast<unsigned char>(value >> (8 * b)));
    }
  }
  return ratioOf(bytes);
}

float TextUtilities::compressionRatio(std::string_view text) {
  if (text.empty()) return kInfinity;
  if (!base::isValidUtf8(text)) {
    Logging::debug("String encoding error");
    return kInfinity;
  }
  return ratioOf(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace engine
