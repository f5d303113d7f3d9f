// The HTTP/1.1 client over TLS that every feed request goes through (libcurl underneath).
//
// One client holds one pool of idle connections shared by every request made through it. The
// client may be used from any number of threads at once: each request runs on the thread that
// reads it (its answer and its body are driven by `get` and `HttpResponse::read`), and every
// call into libcurl is serialised by the client. An `HttpResponse` keeps what it needs of its
// client alive, but should not outlive it in practice.
//
// What the client guarantees (its configuration): only the schemes it allows are requested
// (https only: anything else fails before a connection is made); no redirect is followed (a 3xx
// comes back as an answer); no status is an error; the connect time-out is libcurl's, the
// time-outs for the response head and for each read of the body are enforced here; the proxy is
// the configured one and nothing else of the environment is consulted; servers are checked
// against the configured roots only. A body is delivered as it travels: no coding is asked for
// or unpacked, and an answer whose Transfer-Encoding names any coding but chunked is refused
// when its head arrives ("transfer coding {} refused"), so that every byte limit of a reader
// counts the bytes that actually arrive.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zo_launcher/result.h"

namespace qlm::platform {

// How the launcher configures its client. Time-outs of zero mean "none".
struct HttpClientConfig {
  std::chrono::milliseconds read_timeout{30'000};  // each single read from the connection
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds head_timeout{30'000};  // status line and headers
  bool https_only = true;                          // other schemes fail before connecting
  int max_redirects = 0;                           // a 3xx comes back as a response
  std::string user_agent;
  std::optional<std::string> proxy;     // proxy address, from the environment
  std::optional<std::string> no_proxy;  // hosts reached directly
  std::size_t max_idle_connections = 10;
  std::size_t max_idle_per_host = 3;
  std::chrono::seconds idle_timeout{15};
  std::string ca_bundle_pem;  // the only trusted roots
};

// Fills `proxy` and `no_proxy` from the environment: NO_PROXY (or no_proxy) names the hosts
// reached directly; the proxy is the first set of ALL_PROXY, all_proxy, HTTPS_PROXY,
// https_proxy, HTTP_PROXY, http_proxy. A variable set to an empty text counts as not set.
void apply_proxy_environment(HttpClientConfig& config);

// A status as the client prints it: the three-digit code, a blank and its standard reason
// phrase (RFC 9110), e.g. "404 Not Found"; "<unknown status code>" stands for a missing phrase.
[[nodiscard]] std::string http_status_text(int status);

class HttpClient;

// One answer whose head has arrived. The body is read with `read`; dropping the answer
// abandons the rest of the body (its connection is then closed, not reused).
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  // The answer's status code (any code: no status is an error).
  [[nodiscard]] int status() const;

  // Reads at most `size` bytes of the body into `buffer`, waiting for at least one. Gives the
  // number of bytes read, 0 at the end of the body, or the read error's text (the connection
  // failed, or nothing arrived within the read time-out). After an error, every read fails.
  [[nodiscard]] Result<std::size_t> read(void* buffer, std::size_t size);

  struct Transfer;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] const HttpClientConfig& config() const;

  // Sends one GET for `url` and waits for the answer's head. Gives the answer (whatever its
  // status), or the client's error text when there is no answer: an unusable address, a
  // refused scheme, name resolution, connection, TLS, proxy, a time-out or a protocol fault.
  [[nodiscard]] Result<HttpResponse> get(std::string_view url);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qlm::platform
