/*
 * Runs an in-process TLS server on a loopback port that gives each request path a canned
 * FaultResponse, which may lie, stall or trickle. A single acceptor thread polls the listening
 * socket and the stop pipe, and it starts one thread per connection running serve. That thread
 * does the handshake, reads request heads in a loop, and lets answer look up the response under
 * the mutex before sending it with any delays or stalls. All of this shares one State held through
 * a shared_ptr. The destructor marks the stop, wakes every poll through the pipe, then joins the
 * acceptor before the connection threads.
 */
#include "tests/support/fault_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/http.h"
#include "tests/support/https_server.h"

namespace qlm::test {

// The lower-cased copy makes the Content-Length check case-insensitive, so a caller's deliberately
// wrong length is kept as given.
FaultResponse FaultResponse::status(int code, const std::vector<std::string>& headers,
                                    std::string body) {
  FaultResponse r;
  r.head = fmt::format("HTTP/1.1 {}", platform::http_status_text(code));
  bool has_length = false;
  for (const auto& h : headers) {
    r.head += "\r\n" + h;
    std::string lower = h;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower.starts_with("content-length:")) has_length = true;
  }
  // With no length among the headers, the real one is added; a body of "hello" gives
  // "Content-Length: 5".
  if (!has_length) r.head += fmt::format("\r\nContent-Length: {}", body.size());
  r.body = std::move(body);
  return r;
}

FaultResponse FaultResponse::ok(std::string body) { return status(200, {}, std::move(body)); }

FaultResponse FaultResponse::chunked(const std::vector<std::string>& headers,
                                     std::string_view body) {
  FaultResponse r;
  r.head = "HTTP/1.1 200 OK";
  bool has_coding = false;
  for (const auto& h : headers) {
    r.head += "\r\n" + h;
    std::string lower = h;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower.starts_with("transfer-encoding:")) has_coding = true;
  }
  if (!has_coding) r.head += "\r\nTransfer-Encoding: chunked";
  // For a 70000-byte body this gives "10000\r\n", then 65536 bytes, then "1170\r\n" and the last
  // 4464 bytes; an empty body gives only the final zero chunk.
  constexpr std::size_t kChunk = 65536;
  for (std::size_t pos = 0; pos < body.size(); pos += kChunk) {
    std::string_view piece = body.substr(pos, kChunk);
    r.body += fmt::format("{:x}\r\n", piece.size());
    r.body += piece;
    r.body += "\r\n";
  }
  // A zero-size chunk followed by an empty trailer ends the body.
  r.body += "0\r\n\r\n";
  return r;
}

// Shared by the acceptor, every connection thread and the public methods; mutex guards the map,
// last_request, client_fds and threads, while the counters are atomic.
struct FaultServer::State {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  // The single byte written to [1] is never read back, so [0] stays readable and wakes every
  // current and later poll on it.
  int stop_pipe[2] = {-1, -1};
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};

  std::mutex mutex;
  std::map<std::string, FaultResponse> responses;
  std::string last_request;
  std::vector<int> client_fds;
  std::vector<std::thread> threads;
  std::thread acceptor;

  // Waits until `fd` is readable (true) or the server stops / the peer goes away (false).
  bool wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The stop pipe is checked before the socket, so a stop wins even when data is also waiting;
      // an error or hangup on fd still returns true and lets the following SSL_read fail.
      if (n < 0 || fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  // Sleeps for `d`, or less when the server stops; false when it stops.
  bool pause(std::chrono::milliseconds d) {
    pollfd fd{stop_pipe[0], POLLIN, 0};
    // A result of 0 means the whole time passed without a stop.
    return ::poll(&fd, 1, static_cast<int>(d.count())) == 0;
  }

  // Holds the connection until the peer closes it or the server stops.
  void stall(SSL* ssl, int fd) {
    char sink[4096];
    while (wait_readable(fd)) {
      if (SSL_read(ssl, sink, sizeof sink) <= 0) return;
    }
  }

  // Loops over partial writes until everything has gone, and gives false on the first failed
  // write.
  bool send_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(),
                        static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one request head; nothing when the connection ends first.
  std::optional<std::string> read_request(SSL* ssl, int fd, std::string& buffer) {
    while (buffer.find("\r\n\r\n") == std::string::npos) {
      // TLS may already hold decrypted bytes that poll cannot see on the socket; waiting then
      // could block for good.
      if (SSL_pending(ssl) == 0 && !wait_readable(fd)) return std::nullopt;
      char chunk[4096];
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // The +4 keeps the blank line in the head. Any bytes after it stay in buffer for the next call
    // on this keep-alive connection.
    std::size_t end = buffer.find("\r\n\r\n") + 4;
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end);
    return head;
  }

  // Answers one request; false when the connection should end.
  bool answer(SSL* ssl, int fd, const std::string& request) {
    // For "GET /a?b=1 HTTP/1.1" the target is "/a?b=1" and the lookup path is "/a".
    std::size_t sp1 = request.find(' ');
    std::size_t sp2 = request.find(' ', sp1 + 1);
    std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string path = target.substr(0, target.find('?'));
    FaultResponse r;
    {
      std::lock_guard lock(mutex);
      last_request = request;
      auto it = responses.find(path);
      // The response is copied while locked, so a concurrent set() cannot change an answer that is
      // already under way.
      r = it != responses.end() ? it->second : FaultResponse::status(404, {}, "not found\n");
    }
    // Counts every head read, including ones that are then stalled or unknown.
    ++requests;
    if (r.stall_head) {
      stall(ssl, fd);
      return false;
    }
    if (r.head_delay.count() > 0 && !pause(r.head_delay)) return false;
    std::string head = r.head.empty()
                           ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}", r.body.size())
                           : r.head;
    if (!send_all(ssl, head + "\r\n\r\n")) return false;
    std::string_view body = r.body;
    // Sends only a prefix of the body; substr clamps, so a stall_after larger than the body sends
    // all of it and then stalls.
    if (r.stall_after) body = body.substr(0, *r.stall_after);
    if (r.piece_size == 0) {
      if (!send_all(ssl, body)) return false;
    } else {
      // Each piece, the first included, comes after a pause; a 10-byte body with piece_size 4 goes
      // out as 4, 4 and 2 bytes after three pauses.
      for (std::size_t pos = 0; pos < body.size(); pos += r.piece_size) {
        if (!pause(r.piece_pause)) return false;
        if (!send_all(ssl, body.substr(pos, r.piece_size))) return false;
      }
    }
    if (r.stall_after) {
      stall(ssl, fd);
      return false;
    }
    // Without close_after, the connection stays open for the next request.
    return !r.close_after;
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string buffer;
      while (!stopping) {
        auto request = read_request(ssl, fd, buffer);
        if (!request || !answer(ssl, fd, *request)) break;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // The thread removes its own fd under the lock before closing it, so the destructor's shutdown
    // loop never touches a closed or reused descriptor.
    std::lock_guard lock(mutex);
    auto it = std::find(client_fds.begin(), client_fds.end(), fd);
    if (it != client_fds.end()) client_fds.erase(it);
    ::close(fd);
  }

  void accept_loop() {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The fd and its thread are recorded under one lock, so once the acceptor is joined the
      // destructor sees every thread.
      std::lock_guard lock(mutex);
      client_fds.push_back(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }
};

FaultServer::FaultServer() : FaultServer(test_pki() / "server.pem", test_pki() / "server.key") {}

FaultServer::FaultServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up is not a reason to die
  s.ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(s.ctx, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s.ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("fault server: cannot load " + certificate.string());
  }
  if (::pipe2(s.stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Binding to port 0 (addr is zeroed) lets the kernel choose; getsockname then reads the chosen
  // port back.
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listen_fd, 64) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    throw std::runtime_error("fault server: cannot listen");
  }
  s.port = ntohs(addr.sin_port);
  // The acceptor holds a reference into State, which stays alive because the destructor joins it
  // before state_ goes away.
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

FaultServer::~FaultServer() {
  State& s = *state_;
  s.stopping = true;
  char byte = 0;
  (void)!::write(s.stop_pipe[1], &byte, 1);
  // The acceptor is joined first so no new connection thread can appear. shutdown then unblocks
  // threads stuck in socket reads or writes.
  s.acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    for (int fd : s.client_fds) ::shutdown(fd, SHUT_RDWR);
    // Threads are swapped out so they can be joined without the mutex, which each serve thread
    // takes as it ends.
    threads.swap(s.threads);
  }
  for (auto& t : threads) t.join();
  ::close(s.listen_fd);
  ::close(s.stop_pipe[0]);
  ::close(s.stop_pipe[1]);
  SSL_CTX_free(s.ctx);
}

// Replaces any earlier answer for path; only requests looked up afterwards see it.
void FaultServer::set(const std::string& path, FaultResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->responses[path] = std::move(response);
}

std::uint16_t FaultServer::port() const { return state_->port; }

std::string FaultServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", state_->port, path);
}

int FaultServer::connections() const { return state_->connections; }
int FaultServer::requests() const { return state_->requests; }

std::string FaultServer::last_request() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_request;
}

}  // namespace qlm::test
