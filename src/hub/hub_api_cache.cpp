// HubApi's local cache: metadata files beside the mirrored files, and file hashes.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/number_format.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/utf.h"
#include "hub/file_digest.h"
#include "hub/file_io.h"
#include "hub/hub_api.h"
#include "hub/partial_downloads.h"
#include "platform/log_sink.h"

namespace hub {

namespace internal {
namespace {

// Keeps a small text record for a mirrored file and hashes files so that they can be checked
// against it. writeDownloadMetadata stores commit hash, etag and time, one a line, and
// readDownloadMetadata takes them back in that order. The parsing helpers throw on a bad record,
// and readDownloadMetadata turns that into a logged removal and an empty result, so a caller
// handles a broken record like an absent one. The offline check of a snapshot joins the rest: it
// reads the record, asks isValidHash about the etag and then compares it with computeFileHash.
constexpr const char* kMetadataSuffix = ".metadata";

platform::LogSink& hubLogger() {
  static const std::shared_ptr<platform::LogSink> sink =
      platform::systemLogSink("com.dadudevid.quillo", "HubApi");
  return *sink;
}

// Unicode's newline characters, each a separator of its own.
bool isNewlineAt(std::string_view text, std::size_t at, std::size_t& length) {
  // `at` must lie inside the text; `length` is set only when the answer is true.
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) {
    length = 1;
    return true;
  }
  // U+0085 takes two bytes in UTF-8; the size test comes first so that a text ending in 0xC2 is
  // not read past its end.
  if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) {
    length = 2;
    return true;
  }
  if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
       static_cast<unsigned char>(text[at + 2]) == 0xA9)) {
    length = 3;
    return true;
  }
  return false;
}

// The pieces are views into `text`, which must outlive them. Empty pieces are kept, so "a\nb\n"
// gives "a", "b" and "", and "\r\n" counts as two separators with an empty piece between them.
std::vector<std::string_view> splitAtNewlines(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    if (isNewlineAt(text, at, length)) {
      pieces.push_back(text.substr(start, at - start));
      at += length;
      start = at;
    } else {
      // Going on by one byte is enough: in valid UTF-8 the lead bytes tested above do not occur
      // inside another character.
      ++at;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// The C-locale floating-point syntax over the whole text, whatever the process locale.
std::optional<double> parseTimestamp(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // from_chars takes no leading "+", which the format allows.
  const std::size_t skip = text[0] == '+' ? 1 : 0;
  // A lone "+" holds no number, and "+-5" would otherwise pass as -5 once the plus is skipped.
  if (skip == 1 && (text.size() == 1 || text[1] == '-')) return std::nullopt;
  const char* begin = text.data() + skip;
  const char* end = text.data() + text.size();
  double value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // Refuses a number out of range, such as "1e999", and one with text after it, such as "12x".
  if (error != std::errc() || stop != end) return std::nullopt;
  // from_chars also reads "inf" and "nan"; the format has none of them.
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  // A time the clock cannot hold (about 292 years either side of 1970, in nanoseconds) is no
  // time this client wrote.
  constexpr double kMostSeconds = 9.2e9;
  // 9.2e9 seconds are 9.2e18 nanoseconds, just under 2^63 (about 9.22e18), so parseMetadata's
  // conversion fits a signed 64-bit count.
  if (!(std::fabs(value) <= kMostSeconds)) return std::nullopt;
  return value;
}

std::string removeAll(std::string text, std::string_view what) {
  // The search resumes at the same place because the erasure moves the following text there.
  // `what` must not be empty, or the loop would not end.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
  return text;
}

HubApi::LocalDownloadFileMetadata parseMetadata(const std::filesystem::path& metadataPath) {
  const std::string content = readWholeFile(metadataPath);
  if (!base::isValidUtf8(content)) {
    throw std::runtime_error("The file couldn’t be opened because it isn’t in the correct format.");
  }
  const auto pieces = splitAtNewlines(content);
  // A record as written ends in a newline and so gives four pieces; three are enough, and later
  // ones are ignored.
  if (pieces.size() < 3) {
    throw EnvironmentError::invalidMetadataError("Metadata file is missing required fields");
  }
  const auto field = [&](std::size_t i) {
    return std::string(base::trimWhitespaceAndNewlines(pieces[i]));
  };
  const auto seconds = parseTimestamp(field(2));
  if (!seconds) throw EnvironmentError::invalidMetadataError("Invalid timestamp format");
  HubApi::LocalDownloadFileMetadata record;
  record.commitHash = field(0);
  record.etag = field(1);
  // The name is not in the record: "model.bin.metadata" gives "model.bin".
  record.filename = removeAll(metadataPath.filename().string(), kMetadataSuffix);
  record.timestamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(*seconds)));
  return record;
}

}  // namespace
}  // namespace internal

std::optional<HubApi::LocalDownloadFileMetadata> HubApi::readDownloadMetadata(
    const std::filesystem::path& metadataPath) const {
  // A missing record is an ordinary case and is not logged.
  if (!internal::existsAt(metadataPath)) return std::nullopt;
  try {
    return internal::parseMetadata(metadataPath);
  } catch (const std::exception& error) {
    // Only the wording depends on this: parseMetadata throws EnvironmentError for missing fields
    // or a bad time, and another type for text that is not UTF-8.
    const bool invalid = dynamic_cast<const EnvironmentError*>(&error) != nullptr;
    const std::string url = base::fileUrl(metadataPath);
    internal::hubLogger().write(
        platform::LogLevel::error,
        (invalid ? "Invalid metadata file " : "Error reading metadata file ") + url + ": " +
            error.what() + ". Removing it from disk and continuing.");
  }
  std::error_code removal;
  // With an error code, a file that is already gone counts as removed, so only a real failure
  // throws below.
  std::filesystem::remove(metadataPath, removal);
  if (removal) {
    throw EnvironmentError::invalidMetadataError("Could not remove corrupted metadata file: " +
                                                 removal.message());
  }
  return std::nullopt;
}

void HubApi::writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                                   const std::filesystem::path& metadataPath) const {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Neither value may contain a newline, which would shift the fields parseMetadata finds by
  // position.
  const std::string text = commitHash + "\n" + etag + "\n" + base::formatDouble(now) + "\n";
  try {
    std::filesystem::create_directories(metadataPath.parent_path());
    // Held while it is written: a temporary a killed writer left is removed with the
    // partial files no transfer holds.
    writeFileHeld(metadataPath, text);
  } catch (const std::exception& error) {
    throw EnvironmentError::fileWriteError("Failed to write metadata to " + metadataPath.string() +
                                           ": " + error.what());
  }
}

bool HubApi::isValidHash(std::string_view hash, std::string_view pattern) {
  try {
    return base::Regex(pattern).isMatch(hash);
  } catch (const std::exception&) {
    // A pattern that cannot be used counts as no match, and the offline check then does not hash
    // the file.
    return false;
  }
}

std::string HubApi::computeFileHash(const std::filesystem::path& file) {
  auto digest = internal::fileSha256(file);
  if (!digest) throw HubClientError::fileNotFound(file.filename().string());
  return std::move(*digest);
}

}  // namespace hub
