#pragma once
// The hub client's HTTP exchanges, over libcurl. One exchange sends one request and does not
// follow redirects; the callers decide which redirects to follow and with which headers.
//
// Answers are bounded: the header fields of one response may hold kMaxHeaderBytes, and a body
// read into memory (no sink) kMaxBodyBytes. Past either, the exchange ends with a URLError of
// code dataLengthExceedsMaximum whose text names the URL and the bound. No exception crosses
// libcurl's callbacks: they catch and the exchange rethrows after libcurl returns.
//
// A redirect's body (a 301-308 answer with a "Location") is never read: the exchange ends
// with that answer once its header fields are complete, however long its body would be.
//
// Time-outs are idle time-outs: connecting, and any stretch of `timeoutSeconds` without a
// byte arriving, fail with URLError::Code::timedOut. A transfer that moves is cut short only
// when it moves too slowly: from its first byte on, each stretch of `lowSpeed.seconds` must
// bring `lowSpeed.bytesPerSecond` per second on average, else it ends with timedOut and a text
// naming the URL and the bound. Cancellation is seen within a fraction of a second and fails
// with URLError::Code::cancelled. Other transfer failures name the URL in their text.
//
//   HttpRequest request{"GET", url, {{"Authorization", "Bearer t"}}, 60};
//   HttpResponse response = exchange(request, {}, cancellation);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "hub/hub_errors.h"

namespace hub {

// The slowest answer the client waits for: below `bytesPerSecond` on average over a stretch of
// `seconds`, a transfer is refused. A dial-up line brings about 5 KiB/s; an answer that drips
// below 1 KiB/s (a 1 MB file sent at 2 bytes a second would take six days) is not a hub.
struct LowSpeedLimit {
  std::int64_t bytesPerSecond = 1024;
  double seconds = 30;
};

}  // namespace hub

namespace hub::internal {

// Header fields in arrival order. get() ignores letter case in names; exact() does not.
class HeaderFields {
 public:
  void add(std::string name, std::string value);
  void clear() { fields_.clear(); }
  std::optional<std::string> get(std::string_view name) const;
  std::optional<std::string> exact(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The most header-field bytes one response may carry (a hub answer carries a few KiB; libcurl
// itself refuses a single line of 100 KiB).
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// The most body bytes read into memory: a listing of the largest repositories is about 1 MiB.
inline constexpr std::size_t kMaxBodyBytes = 32 * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  double timeoutSeconds = 60;
  LowSpeedLimit lowSpeed;
  std::string body;  // sent with POST
};

struct HttpResponse {
  std::int64_t statusCode = 0;
  std::string url;  // the URL this response answered
  HeaderFields headers;
  std::string body;  // empty when the body went to a sink
};

// Receives the body as it arrives, after the header fields are complete. It may throw to end
// the exchange; exchange() then rethrows that exception.
using BodySink = std::function<void(const HttpResponse& head, std::string_view bytes)>;

// A transfer failure, and whether the response's header fields had arrived before it (a
// failure after that point happened while the body streamed). A refusal is this client's own
// verdict on the answer (a bound passed); asking again would only meet it again.
class ExchangeFailure : public URLError {
 public:
  ExchangeFailure(URLError error, bool headersReceived, bool refusal = false)
      : URLError(std::move(error)), headersReceived_(headersReceived), refusal_(refusal) {}
  bool headersReceived() const { return headersReceived_; }
  bool refusal() const { return refusal_; }

 private:
  bool headersReceived_;
  bool refusal_;
};

// One request and its response. With a sink the body goes there, else into response.body
// (HEAD requests have none). Transfer failures throw ExchangeFailure; a sink's own
// exceptions pass through.
HttpResponse exchange(const HttpRequest& request, const BodySink& sink,
                      const base::CancellationToken& cancellation);

// Redirect statuses that carry a "Location" to follow.
bool isRedirect(std::int64_t statusCode);

// GET following every redirect (at most kMaxRedirects), as a browser would: relative
// "Location"s are resolved against the current URL, and an "Authorization" field only ever
// goes to the origin of the first URL.
inline constexpr int kMaxRedirects = 20;
HttpResponse getFollowingRedirects(HttpRequest request, const BodySink& sink,
                                   const base::CancellationToken& cancellation);

// Resolves `location` against `base` (both texts), as RFC 3986 does; nullopt when either
// does not parse.
std::optional<std::string> resolveReference(const std::string& base, const std::string& location);

}  // namespace hub::internal
