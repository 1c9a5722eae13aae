/*
 * Turns failures into exceptions whose what() is complete once construction ends. Constructors
 * hand the finished sentence to std::runtime_error and keep the code, kind or payload beside it,
 * so callers can branch without parsing text. A transfer failure starts as a URLError and can be
 * wrapped by HubClientError, which reuses its what() and keeps a copy of the whole error.
 * Factories that need more than kind and text build the error first and fill the extra fields
 * before returning it.
 */
#include "hub/hub_errors.h"

#include <utility>

namespace hub {

namespace internal {
namespace {

std::string environmentDescription(EnvironmentError::Kind kind, const std::string& message) {
  switch (kind) {
    case EnvironmentError::Kind::invalidMetadataError:
      return "Invalid metadata: " + message;
    case EnvironmentError::Kind::offlineModeError:
      return "Offline mode error: " + message;
    case EnvironmentError::Kind::fileIntegrityError:
      return "File integrity check failed: " + message;
    case EnvironmentError::Kind::fileWriteError:
      return "Failed to write file: " + message;
  }
  // Reached only by a value outside the four enumerators, which then shows its message without a
  // prefix.
  return message;
}

}  // namespace
}  // namespace internal

// The detail never reaches what(): it is readable through detail() alone.
URLError::URLError(Code code, std::string detail)
    : std::runtime_error(description(code)), code_(code), detail_(std::move(detail)) {}

URLError::URLError(Code code, std::string detail, const std::string& text)
    : std::runtime_error(text), code_(code), detail_(std::move(detail)) {}

URLError URLError::tooLarge(std::string message) {
  // Copied before the move below: the constructor takes its text by reference, so passing
  // `message` for both could leave what() reading a moved-from string.
  const std::string text = message;
  return URLError(Code::dataLengthExceedsMaximum, std::move(message), text);
}

URLError URLError::tooSlow(std::string message) {
  const std::string text = message;
  return URLError(Code::timedOut, std::move(message), text);
}

URLError URLError::forUrl(Code code, std::string detail, const std::string& url) {
  // With timedOut this reads "The request timed out. (<url>)"; the detail stays out of it.
  return URLError(code, std::move(detail), description(code) + " (" + url + ")");
}

std::string URLError::description(Code code) {
  switch (code) {
    case Code::cancelled:
      return "cancelled";
    case Code::badURL:
      return "unsupported URL";
    case Code::timedOut:
      return "The request timed out.";
    case Code::cannotFindHost:
      return "A server with the specified hostname could not be found.";
    case Code::cannotConnectToHost:
      return "Could not connect to the server.";
    case Code::networkConnectionLost:
      return "The network connection was lost.";
    case Code::notConnectedToInternet:
      return "The Internet connection appears to be offline.";
    case Code::resourceUnavailable:
      return "The requested resource is unavailable.";
    case Code::badServerResponse:
      return "The server returned a bad response.";
    case Code::tooManyRedirects:
      return "too many HTTP redirects";
    case Code::dataLengthExceedsMaximum:
      return "The requested resource exceeds the maximum size allowed.";
    // Shares the fallback text below with values outside the enumeration.
    case Code::unknown:
      break;
  }
  return "An unknown error occurred.";
}

// Not explicit, because the factories return braced argument lists. Without a third argument
// text() is empty.
HubClientError::HubClientError(Kind kind, const std::string& description, std::string text)
    : std::runtime_error(description), kind_(kind), text_(std::move(text)) {}

HubClientError HubClientError::httpStatusCode(std::int64_t code) {
  HubClientError error(Kind::httpStatusCode,
                       "HTTP error with status code: " + std::to_string(code));
  // For 404, what() ends in "404" and statusCode() is 404, while text() stays empty.
  error.statusCode_ = code;
  return error;
}

HubClientError HubClientError::jsonSerialization(std::filesystem::path fileURL,
                                                 std::string message) {
  HubClientError error(Kind::jsonSerialization, message, message);
  error.fileURL_ = std::move(fileURL);
  return error;
}

HubClientError HubClientError::downloadError(std::string text) {
  return {Kind::downloadError, "Download failed: " + text, text};
}

HubClientError HubClientError::downloadError(const URLError& cause) {
  // A timed-out cause gives "Download failed: The request timed out.", and text() holds the part
  // after the prefix.
  HubClientError error = downloadError(std::string(cause.what()));
  error.urlError_ = cause;
  return error;
}

HubClientError HubClientError::fileNotFound(std::string text) {
  return {Kind::fileNotFound, "File not found: " + text, text};
}

HubClientError HubClientError::networkError(const URLError& urlError) {
  HubClientError error(Kind::networkError, std::string("Network error: ") + urlError.what(),
                       urlError.what());
  error.urlError_ = urlError;
  return error;
}

HubClientError HubClientError::resourceNotFound(std::string text) {
  return {Kind::resourceNotFound, "Resource not found: " + text, text};
}

HubClientError HubClientError::configurationMissing(std::string text) {
  return {Kind::configurationMissing, "Required configuration file missing: " + text, text};
}

// Only the wrapped what() survives, not its type: even a URLError passed here leaves urlError()
// empty.
HubClientError HubClientError::fileSystemError(const std::exception& wrapped) {
  return {Kind::fileSystemError, std::string("File system error: ") + wrapped.what(),
          wrapped.what()};
}

HubClientError HubClientError::parseError(std::string text) {
  return {Kind::parseError, "Parse error: " + text, text};
}

HubClientError HubClientError::authorizationRequired() {
  return {Kind::authorizationRequired,
          "Authentication required. Please provide a valid Modelhub token."};
}

HubClientError HubClientError::parse() {
  return {Kind::parse, "Failed to parse server response."};
}

// The description is shown without a prefix, unlike parseError, and is not repeated in text().
HubClientError HubClientError::parse(std::string description) {
  return {Kind::parse, description};
}

HubClientError HubClientError::unexpectedError() {
  return {Kind::unexpectedError, "An unexpected error occurred."};
}

// The base is initialised before the members, so the message is read for what() before it is moved
// into message_, which keeps it without the prefix.
EnvironmentError::EnvironmentError(Kind kind, std::string message)
    : std::runtime_error(internal::environmentDescription(kind, message)),
      kind_(kind),
      message_(std::move(message)) {}

// The number is the enumerator's position, so tempFileNotFound shows "error 2"; reordering Kind
// changes the texts.
DownloadError::DownloadError(Kind kind)
    : std::runtime_error("The operation couldn’t be completed. (Downloader.DownloadError error " +
                         std::to_string(static_cast<int>(kind)) + ".)"),
      kind_(kind) {}

// NoRoomError comes through here as unexpectedError, so kind() alone does not tell it apart; its
// type does.
DownloadError::DownloadError(Kind kind, const std::string& text)
    : std::runtime_error(text), kind_(kind) {}

}  // namespace hub
