/*
 * Runs real HTTPS (nginx) and CONNECT-proxy (tinyproxy) servers as child processes for tests, each
 * with a generated configuration, log and pid file in its own temporary prefix. spawn forks a
 * child that dies with this process. wait_until_ready then polls until the pid file exists and the
 * port accepts a connection. Each start is tried on up to ten freshly found ports, because a free
 * port can be taken before the child binds it. The file also supplies the test PKI path, a client
 * configuration that trusts only the test CA, and a log reader that waits for nginx's access log
 * to catch up.
 */
#include "tests/support/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zo_launcher/settings.h"

namespace qlm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The address that HttpsServer::access_log asks for to know that the log has caught up.
constexpr std::string_view kLogMark = "/.qlm-access-log-mark";

// Starts `argv` as a child that dies with this process; gives its pid.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The log is opened before fork so the child only has to dup2 it; dup2 clears close-on-exec on 1
  // and 2, so these survive the exec while the original descriptor does not.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + log.string());
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, no death signal would ever come, so the child quits
    // instead.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  // The log descriptor is closed before this check, so a failed fork does not leak it.
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

// Stops a child by its pid: SIGTERM, then SIGKILL when it has not ended after five seconds.
void stop(pid_t pid) {
  // A pid of -1 means the server never started, so there is nothing to stop.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 500 checks 10 ms apart make up the five seconds.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool child_exited(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

bool port_answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Waits until the child has written its pid file and accepts connections. False when the child
// ended first (typically: the port was taken) or nothing happened within 30 seconds (a loaded
// machine can be slow to start a process).
bool wait_until_ready(pid_t pid, const fs::path& pid_file, std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child_exited(pid)) return false;
    std::error_code ec;
    // The pid file is removed before each start, so it only shows up for this child; the final
    // liveness check rules out a port answered while the child is dying.
    if (fs::exists(pid_file, ec) && port_answers(port)) return !child_exited(pid);
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace

fs::path test_pki() { return QLM_TEST_PKI; }

std::string test_ca_pem() { return read_file(test_pki() / "test-ca.pem"); }

platform::HttpClientConfig test_http_config() {
  platform::HttpClientConfig config;
  config.user_agent = user_agent();
  config.ca_bundle_pem = test_ca_pem();
  // Clearing both proxy settings keeps any proxy named in the environment from routing test
  // traffic.
  config.proxy.reset();
  config.no_proxy.reset();
  return config;
}

std::unique_ptr<platform::HttpClient> make_test_client() {
  return make_test_client(test_http_config());
}

std::unique_ptr<platform::HttpClient> make_test_client(platform::HttpClientConfig config) {
  return std::make_unique<platform::HttpClient>(std::move(config));
}

// Binds to port 0 and reads back the port the kernel picked; the socket is closed again, so the
// port can be taken before use.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------------------------

HttpsServer::HttpsServer(fs::path root) : HttpsServer(std::move(root), Options{}) {}

HttpsServer::HttpsServer(fs::path root, Options options) : root_(std::move(root)) {
  // Each attempt asks for a new free port, so a port lost to another process only costs a retry.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (start(free_port(), options)) return;
  }
  throw std::runtime_error("nginx did not start: " + read_file(prefix_.path() / "error.log"));
}

HttpsServer::HttpsServer(fs::path root, std::uint16_t port, Options options)
    : root_(std::move(root)) {
  // A fixed port gets a single attempt; on failure the error log goes into the exception.
  if (!start(port, options)) {
    throw std::runtime_error(fmt::format("nginx did not start on port {}: {}", port,
                                         read_file(prefix_.path() / "error.log")));
  }
}

HttpsServer::~HttpsServer() { stop(pid_); }

bool HttpsServer::start(std::uint16_t port, const Options& options) {
  const fs::path& p = prefix_.path();
  fs::path certificate =
      options.certificate.empty() ? test_pki() / "server.pem" : options.certificate;
  fs::path key = options.key.empty() ? test_pki() / "server.key" : options.key;
  // Removing the old pid file keeps a file from a failed attempt from looking like readiness.
  fs::remove(p / "nginx.pid");
  // The temp directories sit under the prefix, so the server writes nothing outside it.
  for (const char* dir : {"body", "proxy", "fastcgi", "uwsgi", "scgi"})
    fs::create_directories(p / dir);
  // Placeholders: 0 is the prefix, 1 the port, 2 and 3 the certificate and key, 4 the served
  // folder, 5 extra_config and 6 the mark path, which answers 204 without touching any file.
  write_file(p / "nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format qlm '$request_method $uri $status $bytes_sent';
  access_log {0}/access.log qlm;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  default_type application/octet-stream;
  types {{ application/json json; }}
  keepalive_timeout 60s;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {2};
    ssl_certificate_key {3};
    ssl_protocols TLSv1.2 TLSv1.3;
    root {4};
    location / {{ }}
    location = {6} {{ return 204; }}
    {5}
  }}
}}
)",
                                           p.string(), port, certificate.string(), key.string(),
                                           root_.string(), options.extra_config, kLogMark));
  // "daemon off" and "master_process off" keep the process in the foreground, so the spawned pid
  // is the server that stop() ends.
  pid_t pid = spawn({"/usr/sbin/nginx", "-p", p.string(), "-e", (p / "error.log").string(), "-c",
                     (p / "nginx.conf").string()},
                    p / "output.log");
  if (!wait_until_ready(pid, p / "nginx.pid", port)) {
    stop(pid);
    return false;
  }
  // pid_ and port_ are set only on success, so the destructor stops only a server that started.
  pid_ = pid;
  port_ = port;
  return true;
}

std::string HttpsServer::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

std::string HttpsServer::url(std::string_view path) const {
  return fmt::format("{}{}", base_url(), path);
}

std::string HttpsServer::access_log() const {
  // nginx writes a request's line just after the answer has left, so a client can have its answer
  // before the line is there. nginx here is one process that finishes each event before the next,
  // so once the answer to a later request of ours is logged, every answer sent before it is too.
  auto client = make_test_client();
  // A log line for the mark starts with "GET /.qlm-access-log-mark 204 ".
  const std::string marker = fmt::format("GET {} 204 ", kLogMark);
  std::size_t marks_before = 0;
  std::string log = read_file(prefix_.path() / "access.log");
  // Marks from earlier calls are counted first, so only a new mark line shows that the log has
  // caught up.
  for (std::size_t pos = 0; (pos = log.find(marker, pos)) != std::string::npos; ++pos) ++marks_before;
  // If the mark request fails, the log is used as read, without waiting.
  if (auto mark = client->get(url(kLogMark)); mark.has_value()) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      log = read_file(prefix_.path() / "access.log");
      std::size_t marks = 0;
      for (std::size_t pos = 0; (pos = log.find(marker, pos)) != std::string::npos; ++pos) ++marks;
      if (marks > marks_before) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Our own requests are not part of the log the tests see.
  std::string requests;
  // Splits the log into lines, keeping each newline, and also keeps a last line that has none.
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = log.find('\n', start);
    end = end == std::string::npos ? log.size() : end + 1;
    std::string_view line(log.data() + start, end - start);
    // Drops every mark line, from this call and from earlier ones.
    if (!line.starts_with(marker)) requests += line;
    start = end;
  }
  return requests;
}

// ---------------------------------------------------------------------------------------------

ProxyServer::ProxyServer() {
  // As with the HTTPS server, each attempt uses a newly found port.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (start(free_port())) return;
  }
  throw std::runtime_error("tinyproxy did not start: " +
                           read_file(prefix_.path() / "tinyproxy.log"));
}

ProxyServer::~ProxyServer() { stop(pid_); }

bool ProxyServer::start(std::uint16_t port) {
  const fs::path& p = prefix_.path();
  fs::remove(p / "tinyproxy.pid");
  write_file(p / "tinyproxy.conf", fmt::format(R"(Port {1}
Listen 127.0.0.1
Timeout 60
LogFile "{0}/tinyproxy.log"
LogLevel Info
PidFile "{0}/tinyproxy.pid"
MaxClients 20
Allow 127.0.0.1
)",
                                               p.string(), port));
  pid_t pid =
      spawn({"/usr/bin/tinyproxy", "-d", "-c", (p / "tinyproxy.conf").string()}, p / "output.log");
  if (!wait_until_ready(pid, p / "tinyproxy.pid", port)) {
    stop(pid);
    return false;
  }
  pid_ = pid;
  port_ = port;
  return true;
}

std::string ProxyServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

int ProxyServer::connect_count() const {
  std::string log = read_file(prefix_.path() / "tinyproxy.log");
  int count = 0;
  for (std::size_t pos = 0; (pos = log.find("CONNECT 127.0.0.1:", pos)) != std::string::npos;
       ++pos) {
    ++count;
  }
  return count;
}

}  // namespace qlm::test
