/*
 * Runs single HTTP exchanges through libcurl and follows redirects on top of them. exchange() sets
 * up the calling thread's easy handle, points the callbacks at one ExchangeState on its stack and
 * blocks in curl_easy_perform(). The callbacks collect the answer, or record a refusal or an
 * exception and abort the transfer. Only after libcurl has returned does exchange() turn those
 * records into a throw, so no exception unwinds through C code. getFollowingRedirects() calls
 * exchange() once per hop and decides anew which headers each hop gets.
 */
#include "hub/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/number_format.h"
#include "hub/url.h"

namespace hub::internal {

namespace {

using Clock = std::chrono::steady_clock;

// Large receive buffers let the body arrive in few, big pieces.
constexpr long kReceiveBufferBytes = 512 * 1024;
// curl's own low-speed check serves as the idle time-out: less than a byte a second.
constexpr long kIdleBytesPerSecond = 1;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char
           // above 127 can be, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

void initializeCurlOnce() {
  static std::once_flag once;
  // libcurl's global set-up must be done before other curl calls. call_once makes threads that
  // arrive together wait until it has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread, reset between exchanges so connections are reused.
class EasyHandle {
 public:
  EasyHandle() {
    initializeCurlOnce();
    handle_ = curl_easy_init();
  }
  ~EasyHandle() {
    if (handle_) curl_easy_cleanup(handle_);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* get() const { return handle_; }

  static CURL* forThisThread() {
    thread_local EasyHandle handle;
    // The reset clears the options of the last exchange but keeps live connections and the DNS
    // cache. The handle stays owned by the thread, so callers must not clean it up, and a second
    // exchange started on the same thread from within a sink would reset the one in progress.
    curl_easy_reset(handle.get());
    return handle.get();
  }

 private:
  CURL* handle_ = nullptr;
};

struct HeaderList {
  curl_slist* list = nullptr;
  // libcurl does not copy the list given as CURLOPT_HTTPHEADER, so it may be freed only once the
  // transfer is over. exchange() ensures this by keeping the HeaderList in its own scope.
  ~HeaderList() { curl_slist_free_all(list); }
  void append(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// "64 KiB", "32 MiB": the bounds as messages name them.
std::string byteSizeText(std::size_t bytes) {
  constexpr std::size_t kKibibyte = 1024;
  // The largest unit that divides evenly is used, so nothing is rounded: 1536 gives "1536 bytes",
  // and 65536 gives "64 KiB".
  if (bytes % (kKibibyte * kKibibyte) == 0)
    return std::to_string(bytes / kKibibyte / kKibibyte) + " MiB";
  if (bytes % kKibibyte == 0) return std::to_string(bytes / kKibibyte) + " KiB";
  return std::to_string(bytes) + " bytes";
}

URLError headerTooLarge(const std::string& url) {
  return URLError::tooLarge("The answer from " + url + " was refused: its header fields passed " +
                            byteSizeText(kMaxHeaderBytes) + ", the most this client reads");
}

URLError bodyTooLarge(const std::string& url) {
  return URLError::tooLarge("The answer from " + url + " was refused: its body passed " +
                            byteSizeText(kMaxBodyBytes) +
                            ", the most this client reads into memory");
}

URLError tooSlow(const std::string& url, const LowSpeedLimit& limit) {
  return URLError::tooSlow("The answer from " + url + " was refused: it came slower than " +
                           byteSizeText(static_cast<std::size_t>(limit.bytesPerSecond)) +
                           "/s for " + base::formatSeconds(limit.seconds) +
                           " s, the slowest this client waits for");
}

// What the callbacks share during one exchange.
struct ExchangeState {
  HttpResponse response;
  const BodySink* sink = nullptr;
  const base::CancellationToken* cancellation = nullptr;
  LowSpeedLimit lowSpeed;
  bool statusSeen = false;
  bool headersComplete = false;
  // A redirect's body is of no use: its first byte ends the exchange.
  bool redirectBodySkipped = false;
  std::size_t headerBytes = 0;
  // Every byte of the answer so far, and the low-speed check's current stretch, which starts
  // at the first byte.
  std::uint64_t receivedBytes = 0;
  std::optional<Clock::time_point> stretchStart;
  std::uint64_t stretchStartBytes = 0;
  // Thrown after libcurl returns: the sink's own exception, or this side's failure in a
  // callback (no memory for the answer).
  std::exception_ptr sinkError;
  std::optional<URLError> refusal;
};

void countReceived(ExchangeState& state, std::size_t bytes) {
  // The clock starts with the first byte, so the time a server takes to begin its answer does not
  // count as slowness here; curl's idle time-out covers that wait.
  if (!state.stretchStart) state.stretchStart = Clock::now();
  state.receivedBytes += bytes;
}

size_t onHeaderLine(ExchangeState& state, std::string_view line) {
  countReceived(state, line.size());
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line starts a new response (after 100 Continue, for instance).
    state.response.headers.clear();
    state.statusSeen = true;
    state.headerBytes = 0;
    state.headersComplete = false;
    const std::size_t space = line.find(' ');
    // In "HTTP/1.1 206 Partial Content" the first space is at index 8, so the three characters
    // from index 9 give 206. A line without a space, or without digits there, gives 0.
    state.response.statusCode = space == std::string_view::npos
                                    ? 0
                                    : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return line.size();
  }
  state.headerBytes += line.size();
  // The sum covers all field lines since the last status line, so many short fields are bounded
  // just like one long one.
  if (state.headerBytes > kMaxHeaderBytes) {
    state.refusal = headerTooLarge(state.response.url);
    // Returning fewer bytes than were passed makes libcurl abort. exchange() then throws the
    // refusal recorded here in place of libcurl's general write error.
    return 0;
  }
  const std::string_view content = trim(line);
  // The blank line that closes the header block is empty once its line ending is trimmed.
  if (content.empty()) {
    state.headersComplete = true;
    return line.size();
  }
  const std::size_t colon = content.find(':');
  if (colon != std::string_view::npos) {
    state.response.headers.add(std::string(content.substr(0, colon)),
                               std::string(trim(content.substr(colon + 1))));
  }
  return line.size();
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<ExchangeState*>(user);
  try {
    return onHeaderLine(state, std::string_view(data, size * count));
  } catch (...) {
    state.sinkError = std::current_exception();
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<ExchangeState*>(user);
  const std::size_t bytes = size * count;
  countReceived(state, bytes);
  // Both conditions match the test in getFollowingRedirects(). A redirect status without a
  // Location is a final answer, so its body is delivered like any other.
  if (isRedirect(state.response.statusCode) && state.response.headers.get("Location")) {
    state.redirectBodySkipped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    // A null or empty sink means the body is collected in memory, under kMaxBodyBytes. A body
    // handed to a sink has no such bound here.
    if (!state.sink || !*state.sink) {
      // The subtraction cannot wrap, because this same check keeps the stored body at or below the
      // bound, whereas adding the two sizes might overflow.
      if (bytes > kMaxBodyBytes - state.response.body.size()) {
        state.refusal = bodyTooLarge(state.response.url);
        return CURL_WRITEFUNC_ERROR;
      }
      state.response.body.append(data, bytes);
      return bytes;
    }
    (*state.sink)(state.response, std::string_view(data, bytes));
  } catch (...) {
    state.sinkError = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// Also called about once a second while nothing arrives, which is when the low-speed check
// matters most.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& state = *static_cast<ExchangeState*>(user);
  // A nonzero return makes libcurl fail with CURLE_ABORTED_BY_CALLBACK, which codeFor() maps to
  // cancelled.
  if (state.cancellation->isCancelled()) return 1;
  if (!state.stretchStart) return 0;
  const auto now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - *state.stretchStart).count();
  if (elapsed < state.lowSpeed.seconds) return 0;
  // The bytes wanted follow the real length of the stretch, as this call may come late. At 1000
  // bytes a second over 30 seconds, a check after 31 seconds wants 31000 bytes, and 30000 are
  // refused.
  const double wanted = static_cast<double>(state.lowSpeed.bytesPerSecond) * elapsed;
  if (static_cast<double>(state.receivedBytes - state.stretchStartBytes) < wanted) {
    state.refusal = tooSlow(state.response.url, state.lowSpeed);
    return 1;
  }
  // Each stretch is judged by itself, so a fast start cannot make up for a later stall.
  state.stretchStart = now;
  state.stretchStartBytes = state.receivedBytes;
  return 0;
}

URLError::Code codeFor(CURLcode code) {
  switch (code) {
    // onProgress() also aborts this way when an answer is too slow, but it sets a refusal then,
    // and exchange() throws that before it asks for a code.
    case CURLE_ABORTED_BY_CALLBACK:
      return URLError::Code::cancelled;
    case CURLE_OPERATION_TIMEDOUT:
      return URLError::Code::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return URLError::Code::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return URLError::Code::cannotConnectToHost;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return URLError::Code::networkConnectionLost;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLError::Code::badURL;
    case CURLE_TOO_MANY_REDIRECTS:
      return URLError::Code::tooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return URLError::Code::badServerResponse;
    default:
      return URLError::Code::unknown;
  }
}

}  // namespace

void HeaderFields::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// The first field of that name wins when a name occurs more than once.
std::optional<std::string> HeaderFields::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> HeaderFields::exact(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

bool isRedirect(std::int64_t statusCode) {
  return statusCode == 301 || statusCode == 302 || statusCode == 303 || statusCode == 307 ||
         statusCode == 308;
}

HttpResponse exchange(const HttpRequest& request, const BodySink& sink,
                      const base::CancellationToken& cancellation) {
  // A token cancelled beforehand stops the exchange before any connection is made.
  if (cancellation.isCancelled()) throw ExchangeFailure(URLError(URLError::Code::cancelled), false);
  CURL* curl = EasyHandle::forThisThread();
  if (!curl) throw ExchangeFailure(URLError(URLError::Code::unknown, "no transfer handle"), false);

  ExchangeState state;
  state.sink = &sink;
  state.cancellation = &cancellation;
  state.lowSpeed = request.lowSpeed;
  // The callbacks name this URL in their refusals, so it must be set before the transfer starts.
  state.response.url = request.url;

  HeaderList headers;
  for (const auto& [name, value] : request.headers) headers.append(name + ": " + value);
  // curl adds "Accept: */*" on its own; the hub needs no such field.
  headers.append("Accept:");

  // Rounding up and the floor of 1 keep short time-outs alive: 0.2 becomes 1 and 2.5 becomes 3. A
  // zero would switch off curl's low-speed check and bring back its default connect time-out.
  const long idleSeconds = std::max(1L, static_cast<long>(std::ceil(request.timeoutSeconds)));
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would not suit a program that transfers
  // on several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Redirects come back as ordinary responses, so that getFollowingRedirects() can choose the
  // headers for the next host.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, idleSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kIdleBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  // libcurl calls the progress function only when this is 0. Without it neither cancellation nor
  // the low-speed limit would work.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  if (request.method == "HEAD") {
    // Tells libcurl to expect no body. With only the method name changed, it would wait for the
    // bytes a Content-Length announces.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    // The explicit size lets the body contain NUL bytes. CURLOPT_POSTFIELDS does not copy the
    // data, so request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode result = curl_easy_perform(curl);
  // The recorded causes come before libcurl's result, which after an aborting callback says only
  // that a write or callback failed.
  if (state.sinkError) std::rethrow_exception(state.sinkError);
  if (state.refusal) throw ExchangeFailure(*state.refusal, state.headersComplete, true);
  // libcurl refuses a single header line past its own bound with "out of memory".
  if (result == CURLE_OUT_OF_MEMORY && state.statusSeen && !state.headersComplete) {
    throw ExchangeFailure(headerTooLarge(request.url), false, true);
  }
  // When onBody() stopped at a redirect's first body byte, libcurl reports an error although the
  // response is as complete as it needs to be.
  if (result != CURLE_OK && !state.redirectBodySkipped) {
    throw ExchangeFailure(
        URLError::forUrl(codeFor(result), curl_easy_strerror(result), request.url),
        state.headersComplete);
  }
  // A member of a local is not moved implicitly on return; without std::move the whole body would
  // be copied.
  return std::move(state.response);
}

std::optional<std::string> resolveReference(const std::string& base, const std::string& location) {
  initializeCurlOnce();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string resolved(text);
  // libcurl allocated the text, so it must go back through curl_free() once it is copied.
  curl_free(text);
  return resolved;
}

HttpResponse getFollowingRedirects(HttpRequest request, const BodySink& sink,
                                   const base::CancellationToken& cancellation) {
  // Kept from the first request, because the Authorization check compares each hop with this
  // origin, not with the hop before it.
  const auto first = Url::parseAbsolute(request.url);
  const auto originalHeaders = request.headers;
  for (int hop = 0;; ++hop) {
    // A redirect's body never reaches the sink: exchange() does not read it.
    HttpResponse response = exchange(request, sink, cancellation);
    const auto location = response.headers.get("Location");
    if (!isRedirect(response.statusCode) || !location) return response;
    // Hop 0 is the original request. With a limit of 3, up to four requests are sent, and a
    // redirect in answer to the fourth throws.
    if (hop >= kMaxRedirects) {
      throw ExchangeFailure(URLError(URLError::Code::tooManyRedirects), true);
    }
    // A relative Location refers to the URL that sent it, so the base is the current request's
    // URL, not the first one.
    const auto next = resolveReference(request.url, *location);
    const auto nextUrl = next ? Url::parseAbsolute(*next) : std::nullopt;
    if (!nextUrl) throw ExchangeFailure(URLError(URLError::Code::badURL, *location), true);
    request.url = *next;
    // The headers are rebuilt from the original set on each hop, so a token left out for one host
    // is sent again if a later hop returns to the first origin.
    request.headers.clear();
    for (const auto& header : originalHeaders) {
      // The token belongs to the hub: a storage host on another origin never sees it.
      const bool isAuthorization = equalsIgnoringCase(header.first, "Authorization");
      // If the first URL did not parse, no origin can match and the token is dropped on every
      // redirect.
      if (isAuthorization && !(first && first->sameOrigin(*nextUrl))) continue;
      request.headers.push_back(header);
    }
  }
}

}  // namespace hub::internal
