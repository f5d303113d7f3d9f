// The HTTP/1.1 client over TLS that every feed request goes through (libcurl underneath).
// One client holds one connection pool shared by all requests of the process; it may be used
// from one thread at a time per request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qlm::platform {

// How the launcher configures its client. Time-outs of zero mean "none".
struct HttpClientConfig {
  std::chrono::milliseconds read_timeout{30'000};     // each single read from the connection
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds head_timeout{30'000};     // status line and headers
  bool https_only = true;                             // other schemes fail before connecting
  int max_redirects = 0;                              // a 3xx comes back as a response
  std::string user_agent;
  std::optional<std::string> proxy;                   // proxy address, from the environment
  std::optional<std::string> no_proxy;                // hosts reached directly
  std::size_t max_idle_connections = 10;
  std::size_t max_idle_per_host = 3;
  std::chrono::seconds idle_timeout{15};
  std::string ca_bundle_pem;                          // the only trusted roots
};

// Fills `proxy` and `no_proxy` from the environment: NO_PROXY (or no_proxy) names the hosts
// reached directly; the proxy is the first set of ALL_PROXY, all_proxy, HTTPS_PROXY,
// https_proxy, HTTP_PROXY, http_proxy.
void apply_proxy_environment(HttpClientConfig& config);

class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] const HttpClientConfig& config() const;

  struct Impl;
  [[nodiscard]] Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlm::platform
