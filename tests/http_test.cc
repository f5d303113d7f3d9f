// The HTTP client against real servers: nginx with the test CA, our fault server, tinyproxy.
#include "platform/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tests/support/fault_server.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/settings.h"

namespace qlm {
namespace {

using namespace std::chrono_literals;
using platform::HttpClient;
using platform::HttpClientConfig;
using test::FaultResponse;
using test::FaultServer;

// The whole body of an answer.
std::string read_all(platform::HttpResponse& response) {
  // Reads until `read` reports a zero-byte chunk (the end of the body) or fails. On failure the
  // `EXPECT` records a test failure, and the body read so far is returned, so callers comparing it
  // see a mismatch rather than a hang.
  std::string body;
  char buffer[7000];
  while (true) {
    auto n = response.read(buffer, sizeof buffer);
    EXPECT_TRUE(n.has_value()) << n.error();
    if (!n || *n == 0) return body;
    body.append(buffer, *n);
  }
}

// Sets (or removes) environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // Every one of the proxy variables below is saved and then unset before the given pairs are
  // applied. Each test therefore starts with exactly the proxy variables it names, and `ScopedEnv
  // env({})` clears them all.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : kProxyVariables) {
      const char* old = std::getenv(name);
      // `nullopt` marks a variable that was unset, so the destructor can tell that apart from one
      // that was set to an empty string.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    // The third argument, 1, overwrites any value. Since all proxy variables were just removed,
    // the given value is the only one present.
    for (auto [name, value] : vars) ::setenv(name, value, 1);
  }
  // Each saved variable goes back to its earlier value, or is removed again if it had been unset.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  // Upper and lower case spellings are both listed, because `apply_proxy_environment`
  // distinguishes them, as the precedence cases below show.
  static constexpr const char* kProxyVariables[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                    "https_proxy", "HTTP_PROXY", "http_proxy",
                                                    "NO_PROXY",    "no_proxy"};

 private:
  // Name and previous value of each variable cleared by the constructor.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The text is the code followed by its reason phrase. Codes without a known phrase, here 418 and
// 599, get `<unknown status code>` instead of a phrase.
TEST(HttpStatusText, StandardPhrasesAndUnknownCodes) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{200, "200 OK"},
               {204, "204 No Content"},
               {301, "301 Moved Permanently"},
               {304, "304 Not Modified"},
               {404, "404 Not Found"},
               {413, "413 Content Too Large"},
               {500, "500 Internal Server Error"},
               {418, "418 <unknown status code>"},
               {599, "599 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(platform::http_status_text(c.code), c.text);
}

TEST(HttpClientConfig, TheLauncherKeepsItsTimeOutsAndPoolLimits) {
  // Tests shorten the time-outs through their own configuration; the launcher's stay.
  ScopedEnv env({});
  // The proxy variables are cleared above, so the `proxy` check cannot pass or fail because of the
  // runner's environment.
  HttpClientConfig config = default_http_config();
  EXPECT_EQ(config.connect_timeout, 10s);
  EXPECT_EQ(config.head_timeout, 30s);
  EXPECT_EQ(config.read_timeout, 30s);
  EXPECT_TRUE(config.https_only);
  // No redirects and HTTPS only. The redirect and scheme tests below rely on both of these.
  EXPECT_EQ(config.max_redirects, 0);
  EXPECT_EQ(config.user_agent, "QuellmoorLauncher/0.1.0");
  EXPECT_EQ(config.max_idle_connections, 10u);
  EXPECT_EQ(config.max_idle_per_host, 3u);
  EXPECT_EQ(config.idle_timeout, 15s);
  EXPECT_FALSE(config.proxy.has_value());
  // The client is given its own root certificates. `TrustsOnlyTheConfiguredRoots` shows that
  // nothing else is trusted.
  EXPECT_FALSE(config.ca_bundle_pem.empty());
}

TEST(HttpClient, GetsAFileFromNginxWithTheUserAgent) {
  test::TempDir root;
  test::write_file(root.path() / "hello.txt", "hello over TLS\n");
  // The extra nginx location answers `/agent` with the request's `User-Agent` header as its body,
  // so the second request below reveals what the client sends.
  test::HttpsServer server(
      root.path(), test::HttpsServer::Options{
                       .extra_config = "location = /agent { return 200 \"$http_user_agent\"; }"});
  auto client = test::make_test_client();
  auto response = client->get(server.url("/hello.txt"));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(read_all(*response), "hello over TLS\n");

  // A second request on the same client, this time to the echoing location.
  auto agent = client->get(server.url("/agent"));
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_EQ(read_all(*agent), "QuellmoorLauncher/0.1.0");
}

TEST(HttpsServerFixture, FixedPortAndTheRogueCertificate) {
  test::TempDir root;
  test::write_file(root.path() / "f", "fixed");
  // A port that was free a moment ago can be taken by someone else before nginx binds it (the
  // constructor then throws); another free port is tried then.
  std::optional<test::HttpsServer> started;
  std::uint16_t port = 0;
  // Up to five attempts. When the last one throws, `FAIL()` reports the message and returns from
  // the test, so after the loop `started` always holds a server.
  for (int attempt = 0; !started && attempt < 5; ++attempt) {
    port = test::free_port();
    try {
      started.emplace(root.path(), port);
    } catch (const std::runtime_error& e) {
      if (attempt == 4) FAIL() << e.what();
    }
  }
  test::HttpsServer& server = *started;
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(server.base_url(), fmt::format("https://127.0.0.1:{}", port));
  auto client = test::make_test_client();
  auto response = client->get(server.url("/f"));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(read_all(*response), "fixed");
  // nginx's access log confirms that the request really reached this fixed-port server with status
  // 200.
  EXPECT_NE(server.access_log().find("GET /f 200"), std::string::npos) << server.access_log();

  // This server presents the rogue certificate and key, which the test client must reject.
  test::HttpsServer rogue(root.path(), test::HttpsServer::Options{
      .certificate = test::test_pki() / "rogue-server.pem",
      .key = test::test_pki() / "rogue-server.key"});
  EXPECT_FALSE(client->get(rogue.url("/f")).has_value());
}

TEST(HttpClient, ErrorStatusesAndRedirectsAreAnswers) {
  FaultServer server;
  // A 301 pointing at a path that does exist, so a followed redirect would show up as an extra
  // request.
  server.set("/moved", FaultResponse::status(301, {"Location: /elsewhere"}, "moved"));
  server.set("/elsewhere", FaultResponse::ok("you followed a redirect"));
  server.set("/broken", FaultResponse::status(500, {}, "oops"));
  auto client = test::make_test_client();
  // `/missing` was never set on the fault server, which answers it with 404. Each of the three
  // statuses comes back as a successful response, not as an error.
  for (auto [path, status] : {std::pair{"/moved", 301}, {"/broken", 500}, {"/missing", 404}}) {
    auto response = client->get(server.url(path));
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status(), status) << path;
  }
  // Three requests means `/elsewhere` was never fetched, as expected with `max_redirects` at 0.
  EXPECT_EQ(server.requests(), 3);  // the redirect was not followed
}

TEST(HttpClient, RefusesOtherSchemesBeforeConnecting) {
  FaultServer server;
  auto client = test::make_test_client();
  // A plain `http` URL to a live server: the refusal must happen before any connection is made.
  auto response = client->get(fmt::format("http://127.0.0.1:{}/file", server.port()));
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().find("http"), std::string::npos) << response.error();
  // This gives a stray connection time to reach the server before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, RefusesACertificateFromAnotherCa) {
  // The fault server itself presents the rogue certificate here.
  FaultServer server(test::test_pki() / "rogue-server.pem", test::test_pki() / "rogue-server.key");
  server.set("/file", FaultResponse::ok("secret"));
  auto client = test::make_test_client();
  auto response = client->get(server.url("/file"));
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().find("certificate"), std::string::npos) << response.error();
  // Zero requests means the handshake failed before any request line was sent.
  EXPECT_EQ(server.requests(), 0);
}

TEST(HttpClient, TrustsOnlyTheConfiguredRoots) {
  // The system's store is never consulted: with the system's roots configured instead of the
  // test CA, or none at all, the test server is refused, even when OpenSSL's own variables
  // point at the test CA.
  FaultServer server;
  server.set("/file", FaultResponse::ok("x"));
  // These OpenSSL variables would make a default-configured TLS library trust the test CA. The
  // client must ignore them.
  std::string ca_file = (test::test_pki() / "test-ca.pem").string();
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", test::test_pki().c_str(), 1);
  HttpClientConfig config = test::test_http_config();
  // The system's bundle, which does not contain the test CA, is put in place of the test roots.
  config.ca_bundle_pem = test::read_file("/etc/ssl/certs/ca-certificates.crt");
  auto response = test::make_test_client(config)->get(server.url("/file"));
  EXPECT_FALSE(response.has_value());
  // An empty bundle must mean "trust nothing", not "fall back to defaults".
  config.ca_bundle_pem.clear();
  response = test::make_test_client(config)->get(server.url("/file"));
  EXPECT_FALSE(response.has_value());
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  // No `ASSERT` sits between the `setenv` and `unsetenv` calls, so the OpenSSL variables are
  // always removed before this check.
  EXPECT_EQ(server.requests(), 0);
}

TEST(HttpClient, ConnectionFailureIsTheClientsError) {
  std::uint16_t port = test::free_port();
  // Nothing listens on the freshly picked port, so the connect fails. The error must name the
  // port.
  auto response = test::make_test_client()->get(fmt::format("https://127.0.0.1:{}/", port));
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().find(std::to_string(port)), std::string::npos) << response.error();
}

TEST(HttpClient, StalledHeadTimesOut) {
  FaultServer server;
  // The server accepts the request but never sends the status line and headers.
  server.set("/stall", FaultResponse{.stall_head = true});
  HttpClientConfig config = test::test_http_config();
  config.head_timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto response = test::make_test_client(config)->get(server.url("/stall"));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response.has_value());
  // The message carries the configured time-out in milliseconds. `took` must be at least 300 ms
  // and under 3 s.
  EXPECT_EQ(response.error(), "timed out waiting for the answer (300 ms)");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(HttpClient, StalledBodyTimesOutAsAReadError) {
  FaultServer server;
  FaultResponse r = FaultResponse::ok(std::string(100'000, 'x'));
  // The head and the first 1000 body bytes are sent, then the server goes silent. `get` succeeds,
  // and the time-out appears only in `read`.
  r.stall_after = 1000;
  server.set("/stall", r);
  HttpClientConfig config = test::test_http_config();
  config.read_timeout = 300ms;
  auto client = test::make_test_client(config);
  auto response = client->get(server.url("/stall"));
  ASSERT_TRUE(response.has_value()) << response.error();
  std::string body;
  char buffer[4096];
  // Declared outside the loop so that the result which ended the loop can be inspected afterwards.
  Result<std::size_t> n;
  while ((n = response->read(buffer, sizeof buffer)) && *n > 0) body.append(buffer, *n);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), "timed out waiting for data (300 ms)");
  // Exactly the bytes sent before the stall were delivered, and none were lost or invented.
  EXPECT_EQ(body.size(), 1000u);
  // Reading again keeps failing.
  EXPECT_FALSE(response->read(buffer, sizeof buffer).has_value());
}

TEST(HttpClient, SlowButSteadyBodyIsNotATimeOut) {
  // Each read waits at most the read time-out; the whole body may take longer.
  FaultServer server;
  // Twelve 1-byte pieces with 50 ms pauses take about 600 ms in all, longer than the 400 ms read
  // time-out. The test passes only if the time-out applies to each read rather than to the whole
  // body.
  FaultResponse r = FaultResponse::ok(std::string(12, 'y'));
  r.piece_size = 1;
  r.piece_pause = 50ms;
  server.set("/slow", r);
  HttpClientConfig config = test::test_http_config();
  config.read_timeout = 400ms;
  auto response = test::make_test_client(config)->get(server.url("/slow"));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(read_all(*response), std::string(12, 'y'));
}

TEST(HttpClient, BodyCutShortIsAReadError) {
  FaultServer server;
  // The header promises 100 bytes, but the server sends 40 and closes the connection.
  FaultResponse r = FaultResponse::status(200, {"Content-Length: 100"}, std::string(40, 'z'));
  r.close_after = true;
  server.set("/short", r);
  auto response = test::make_test_client()->get(server.url("/short"));
  ASSERT_TRUE(response.has_value()) << response.error();
  char buffer[200];
  std::size_t total = 0;
  Result<std::size_t> n;
  while ((n = response->read(buffer, sizeof buffer)) && *n > 0) total += *n;
  // The early close must surface as an error after the 40 bytes, never as a clean end of body (a
  // zero-byte read).
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(total, 40u);
  EXPECT_FALSE(n.error().empty());
}

TEST(HttpClient, ReusesOneConnectionForSequentialRequests) {
  FaultServer server;
  server.set("/a", FaultResponse::ok("first"));
  auto client = test::make_test_client();
  // Each body is read to its end before the next request, which lets the connection return to the
  // pool.
  for (int i = 0; i < 4; ++i) {
    auto response = client->get(server.url("/a"));
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(read_all(*response), "first");
  }
  // Four requests over one connection.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests(), 4);
}

TEST(HttpClient, AbandonedBodyDoesNotPoisonThePool) {
  FaultServer server;
  server.set("/big", FaultResponse::ok(std::string(1 << 20, 'b')));
  server.set("/small", FaultResponse::ok("small"));
  auto client = test::make_test_client();
  {
    // Only 10 bytes of the 1 MiB body are read before the response is dropped at the end of this
    // block.
    auto response = client->get(server.url("/big"));
    ASSERT_TRUE(response.has_value());
    char buffer[10];
    ASSERT_TRUE(response->read(buffer, sizeof buffer).has_value());
  }
  // Had the half-read connection been reused as it was, its leftover bytes would be taken for the
  // `/small` answer.
  auto response = client->get(server.url("/small"));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(read_all(*response), "small");
}

TEST(HttpClient, IdleConnectionsExpire) {
  FaultServer server;
  server.set("/a", FaultResponse::ok("a"));
  HttpClientConfig config = test::test_http_config();
  // Idle connections live for 1 s, and the sleep below is 2.1 s, so the pooled connection must not
  // be reused.
  config.idle_timeout = 1s;
  auto client = test::make_test_client(config);
  for (int i = 0; i < 2; ++i) {
    auto response = client->get(server.url("/a"));
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(read_all(*response), "a");
    if (i == 0) std::this_thread::sleep_for(2100ms);
  }
  // The second request needed a new connection.
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, KeepsAtMostThreeIdleConnectionsPerHostAcrossThreads) {
  FaultServer server;
  FaultResponse slow = FaultResponse::ok("slow");
  // The 400 ms delay before the head keeps all five requests in flight at once, so five
  // connections are opened.
  slow.head_delay = 400ms;
  server.set("/slow", slow);
  server.set("/fast", FaultResponse::ok("fast"));
  auto client = test::make_test_client();
  std::vector<std::thread> threads;
  // Atomic because the five threads increment it concurrently.
  std::atomic<int> good{0};
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&] {
      auto response = client->get(server.url("/slow"));
      if (response && read_all(*response) == "slow") ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 5);
  EXPECT_EQ(server.connections(), 5);
  // Five requests ran at once; only three connections went back to the pool. Three requests at
  // once reuse them; the next two at once need two new ones.
  threads.clear();
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&] {
      auto response = client->get(server.url("/slow"));
      if (response && read_all(*response) == "slow") ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 10);
  EXPECT_EQ(server.connections(), 7);
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  test::TempDir root;
  // Files `f0` to `f7` differ in both length (50000 to 50007) and letter (`a` to `h`), so a body
  // delivered to the wrong thread fails the comparison.
  for (int i = 0; i < 8; ++i)
    test::write_file(root.path() / fmt::format("f{}", i), std::string(50'000 + i, 'a' + i));
  test::HttpsServer server(root.path());
  auto client = test::make_test_client();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value, because the loop variable changes while the threads run.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto response = client->get(server.url(fmt::format("/f{}", i)));
        if (response && read_all(*response) == std::string(50'000 + i, 'a' + i)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads times five rounds gives 40 correct bodies.
  EXPECT_EQ(good, 40);
}

// ---------------------------------------------------------------------------------------------
// The proxy from the environment.

TEST(ProxyEnvironment, FirstSetVariableInOrder) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> env;
    std::optional<std::string> proxy;
    std::optional<std::string> no_proxy;
  };
  // The expected order is `ALL_PROXY`, `all_proxy`, `HTTPS_PROXY`, `https_proxy`, `HTTP_PROXY`,
  // `http_proxy`. An empty `ALL_PROXY` counts as unset, so the lookup falls through to
  // `https_proxy`. `NO_PROXY` wins over `no_proxy`.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"http_proxy", "http://h:1"}}, "http://h:1", std::nullopt},
      {{{"HTTP_PROXY", "http://H:2"}, {"http_proxy", "http://h:1"}}, "http://H:2", std::nullopt},
      {{{"https_proxy", "http://s:3"}, {"HTTP_PROXY", "http://H:2"}}, "http://s:3", std::nullopt},
      {{{"HTTPS_PROXY", "http://S:4"}, {"https_proxy", "http://s:3"}}, "http://S:4", std::nullopt},
      {{{"all_proxy", "http://a:5"}, {"HTTPS_PROXY", "http://S:4"}}, "http://a:5", std::nullopt},
      {{{"ALL_PROXY", "http://A:6"}, {"all_proxy", "http://a:5"}}, "http://A:6", std::nullopt},
      {{{"ALL_PROXY", ""}, {"https_proxy", "http://s:3"}}, "http://s:3", std::nullopt},
      {{{"no_proxy", "b.example"}}, std::nullopt, "b.example"},
      {{{"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}}, std::nullopt, "a.example"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    HttpClientConfig config;
    // A leftover value, so the empty-environment cases prove that `proxy` is reset to empty rather
    // than kept.
    config.proxy = "stale";
    platform::apply_proxy_environment(config);
    EXPECT_EQ(config.proxy, c.proxy);
    EXPECT_EQ(config.no_proxy, c.no_proxy);
  }
}

class ProxyTest : public ::testing::Test {
 protected:
  // The environment is read here, so a test must set its variables before calling this.
  std::unique_ptr<HttpClient> client_from_environment() {
    HttpClientConfig config = test::test_http_config();
    platform::apply_proxy_environment(config);
    return test::make_test_client(config);
  }

  void SetUp() override { server_.set("/file", FaultResponse::ok("through")); }

  FaultServer server_;
  // The proxy tests need this proxy server running; they compare its `connect_count` before and
  // after requests.
  test::ProxyServer proxy_;
};

TEST_F(ProxyTest, RequestsGoThroughTheProxyTheEnvironmentNames) {
  // For each variable in turn, the proxy's count must rise by exactly one.
  for (const char* variable : {"ALL_PROXY", "HTTPS_PROXY", "https_proxy"}) {
    int before = proxy_.connect_count();
    // Scoped to the loop body, so each variable is removed before the next one is tried.
    ScopedEnv env({{variable, proxy_.url().c_str()}});
    auto response = client_from_environment()->get(server_.url("/file"));
    ASSERT_TRUE(response.has_value()) << variable << ": " << response.error();
    EXPECT_EQ(read_all(*response), "through");
    EXPECT_EQ(proxy_.connect_count(), before + 1) << variable;
  }
}

TEST_F(ProxyTest, NoProxyBypassesTheProxy) {
  ScopedEnv env({{"HTTPS_PROXY", proxy_.url().c_str()}, {"NO_PROXY", "localhost,127.0.0.1"}});
  auto response = client_from_environment()->get(server_.url("/file"));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(read_all(*response), "through");
  EXPECT_EQ(proxy_.connect_count(), 0);
}

TEST_F(ProxyTest, AnUnreachableProxyIsATransportError) {
  // No one listens on this port, so the proxy cannot be reached.
  std::string dead = fmt::format("http://127.0.0.1:{}", test::free_port());
  ScopedEnv env({{"ALL_PROXY", dead.c_str()}});
  auto response = client_from_environment()->get(server_.url("/file"));
  ASSERT_FALSE(response.has_value());
  // No connection reached the server, so the client did not fall back to connecting directly.
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(ProxyTest, TheClientIgnoresProxyVariablesItWasNotGiven) {
  // libcurl's own reading of the environment stays off: a client configured without a proxy
  // connects directly even when the environment names one.
  ScopedEnv env({{"https_proxy", proxy_.url().c_str()}, {"ALL_PROXY", proxy_.url().c_str()}});
  auto response = test::make_test_client()->get(server_.url("/file"));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(read_all(*response), "through");
  // The environment named the proxy twice, yet it saw nothing.
  EXPECT_EQ(proxy_.connect_count(), 0);
}

}  // namespace
}  // namespace qlm
