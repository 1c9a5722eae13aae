#pragma once
// The hub client's errors. Every error's what() is the text a user sees (the app puts it
// after "Model: Error — "), so each message is fixed here and nowhere else.
//
//   URLError         a transfer failure below HTTP (no connection, time-out, cancelled),
//                    with a code callers branch on
//   HubClientError   HTTP outcomes, listing and configuration failures; one Kind per case
//   EnvironmentError cache, metadata, offline and integrity failures; the message gets a
//                    fixed prefix per Kind ("Offline mode error: ...")
//   DownloadError    the resumable downloader's own failure, by kind; the text names the
//                    download and what went wrong when the downloader knows it

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace hub {

class URLError : public std::runtime_error {
 public:
  enum class Code {
    unknown,
    cancelled,
    badURL,
    timedOut,
    cannotFindHost,
    cannotConnectToHost,
    networkConnectionLost,
    notConnectedToInternet,
    resourceUnavailable,
    badServerResponse,
    tooManyRedirects,
    // The answer passed a bound of this client (see http.h); the text names answer and bound.
    dataLengthExceedsMaximum,
  };

  explicit URLError(Code code, std::string detail = {});
  // dataLengthExceedsMaximum whose what() is `message`.
  static URLError tooLarge(std::string message);
  // timedOut whose what() is `message`: an answer slower than the client waits for.
  static URLError tooSlow(std::string message);
  // The code's description followed by the URL it happened on: "... (https://hub/x)".
  static URLError forUrl(Code code, std::string detail, const std::string& url);

  Code code() const { return code_; }
  // What the transfer library said, when it said more than the code.
  const std::string& detail() const { return detail_; }

  // The standard text for a code: "cancelled", "The request timed out.", ...
  static std::string description(Code code);

 private:
  URLError(Code code, std::string detail, const std::string& text);

  Code code_;
  std::string detail_;
};

class HubClientError : public std::runtime_error {
 public:
  enum class Kind {
    httpStatusCode,
    jsonSerialization,
    downloadError,
    fileNotFound,
    networkError,
    resourceNotFound,
    configurationMissing,
    fileSystemError,
    parseError,
    authorizationRequired,
    parse,
    unexpectedError,
  };

  static HubClientError httpStatusCode(std::int64_t code);
  // `message` is the whole description; the file is kept for callers, never shown.
  static HubClientError jsonSerialization(std::filesystem::path fileURL, std::string message);
  static HubClientError downloadError(std::string text);
  // downloadError with the transfer failure's text, which urlError() keeps for callers that
  // tell an unreachable hub from other failures.
  static HubClientError downloadError(const URLError& cause);
  static HubClientError fileNotFound(std::string text);
  static HubClientError networkError(const URLError& error);
  static HubClientError resourceNotFound(std::string text);
  static HubClientError configurationMissing(std::string text);
  // Wraps any other failure by its description.
  static HubClientError fileSystemError(const std::exception& error);
  static HubClientError parseError(std::string text);
  static HubClientError authorizationRequired();
  static HubClientError parse();
  // parse with what is wrong with a local file in place of the server's message.
  static HubClientError parse(std::string description);
  static HubClientError unexpectedError();

  Kind kind() const { return kind_; }
  // The status code of httpStatusCode, else 0.
  std::int64_t statusCode() const { return statusCode_; }
  // The text payload (downloadError, fileNotFound, resourceNotFound, configurationMissing,
  // parseError), the message of jsonSerialization, the wrapped description otherwise.
  const std::string& text() const { return text_; }
  const std::filesystem::path& fileURL() const { return fileURL_; }
  // The wrapped URL error of networkError, and of a downloadError made from one.
  const std::optional<URLError>& urlError() const { return urlError_; }

 private:
  HubClientError(Kind kind, const std::string& description, std::string text = {});

  Kind kind_;
  std::int64_t statusCode_ = 0;
  std::string text_;
  std::filesystem::path fileURL_;
  std::optional<URLError> urlError_;
};

class EnvironmentError : public std::runtime_error {
 public:
  enum class Kind { invalidMetadataError, offlineModeError, fileIntegrityError, fileWriteError };

  static EnvironmentError invalidMetadataError(std::string message) {
    return {Kind::invalidMetadataError, std::move(message)};
  }
  static EnvironmentError offlineModeError(std::string message) {
    return {Kind::offlineModeError, std::move(message)};
  }
  static EnvironmentError fileIntegrityError(std::string message) {
    return {Kind::fileIntegrityError, std::move(message)};
  }
  static EnvironmentError fileWriteError(std::string message) {
    return {Kind::fileWriteError, std::move(message)};
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  EnvironmentError(Kind kind, std::string message);

  Kind kind_;
  std::string message_;
};

class DownloadError : public std::runtime_error {
 public:
  enum class Kind { invalidDownloadLocation, unexpectedError, tempFileNotFound };

  explicit DownloadError(Kind kind);
  // `text` is the whole message ("The download of <url> ...").
  DownloadError(Kind kind, const std::string& text);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A download refused before its first byte because a disk it would occupy lacks the room:
// the disk, not the hub, is what has to change.
class NoRoomError : public DownloadError {
 public:
  explicit NoRoomError(const std::string& text) : DownloadError(Kind::unexpectedError, text) {}
};

}  // namespace hub
