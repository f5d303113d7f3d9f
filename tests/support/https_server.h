// Real local servers for tests that talk to the network: an HTTPS server (nginx) that serves
// the files of a folder on 127.0.0.1 with the test CA's certificate, and a CONNECT proxy
// (tinyproxy). Both run as child processes with their own configuration, logs and pid file in
// a temporary folder, and are stopped by their process id when the object goes away.
//
// Typical use:
//
//   qlm::test::TempDir feed;                               // the files to serve
//   qlm::test::write_file(feed.path() / "stable/game.json", "...");
//   qlm::test::HttpsServer server(feed.path());            // a free port, chosen now
//   auto client = qlm::test::make_test_client();           // trusts the test CA only
//   auto body = qlm::get_to_memory(*client, server.url("/stable/game.json"), 1 << 20);
//
// Files may be added, changed or removed under the folder while the server runs; each request
// sees the folder as it is then. For the end-to-end launcher builds, whose feed address is baked
// in, use the constructor with a fixed port (QLM_TEST_FEED_PORT, 18443); only one such server
// can run at a time on the machine, so such tests hold the CTest resource lock qlm_e2e_feed_port
// (tests/CMakeLists.txt gives it to every tests/*_e2e_test.cc).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "tests/support/temp_dir.h"

namespace qlm::test {

// The test PKI made by scripts/make-test-pki.sh: test-ca.pem, server.pem/.key (127.0.0.1 and
// localhost, signed by the test CA), rogue-ca.pem, rogue-server.pem/.key (signed by a CA that
// nothing trusts), minisign key pairs key1, key2, key3 (.pub/.sec, no password).
[[nodiscard]] std::filesystem::path test_pki();

// The test CA's certificate (PEM text).
[[nodiscard]] std::string test_ca_pem();

// The launcher's client configuration for tests: its time-outs, user agent and pool limits,
// the test CA as the only root, and no proxy (whatever the environment says).
[[nodiscard]] platform::HttpClientConfig test_http_config();
[[nodiscard]] std::unique_ptr<platform::HttpClient> make_test_client();
[[nodiscard]] std::unique_ptr<platform::HttpClient> make_test_client(
    platform::HttpClientConfig config);

// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::uint16_t free_port();

class HttpsServer {
 public:
  struct Options {
    // Certificate and key of the server; the default is the test CA's 127.0.0.1 certificate.
    std::filesystem::path certificate;
    std::filesystem::path key;
    // nginx directives added inside the server block (for example a location that answers
    // `return 404;`).
    std::string extra_config;
  };

  // Serves `root` on a free port of 127.0.0.1.
  explicit HttpsServer(std::filesystem::path root);
  HttpsServer(std::filesystem::path root, Options options);
  // Serves `root` on the given port of 127.0.0.1; throws when the port cannot be had.
  HttpsServer(std::filesystem::path root, std::uint16_t port, Options options = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}", and that followed by `path` (which starts with "/").
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::string url(std::string_view path) const;
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The access log so far: one line per request, "{method} {path} {status} {bytes sent}". Every
  // request answered before the call is in it (the call asks the server for a marker of its own
  // first, and leaves that out).
  [[nodiscard]] std::string access_log() const;

 private:
  bool start(std::uint16_t port, const Options& options);
  TempDir prefix_;
  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A CONNECT proxy (tinyproxy) on a free port of 127.0.0.1.
class ProxyServer {
 public:
  ProxyServer();
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  [[nodiscard]] std::string url() const;
  // How many CONNECT requests the proxy has received so far.
  [[nodiscard]] int connect_count() const;

 private:
  bool start(std::uint16_t port);
  TempDir prefix_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qlm::test
