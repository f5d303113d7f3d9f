// A small HTTPS server of our own, in the test process, for the answers a well-behaved server
// never gives: any status with any headers, a Content-Length that lies, a head or a body that
// stalls, a body that trickles in slowly. It listens on a free port of 127.0.0.1 with the test
// CA's certificate (or any other certificate, such as the rogue CA's), serves each connection
// on a thread of its own (keep-alive included), and counts connections and requests.
//
//   qlm::test::FaultServer server;
//   server.set("/moved", qlm::test::FaultResponse::status(301, {"Location: /elsewhere"}));
//   server.set("/stall", {.stall_head = true});
//   auto client = qlm::test::make_test_client();
//   ... client->get(server.url("/moved")) ...
//
// A path without a response answers 404. Everything stops in the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlm::test {

struct FaultResponse {
  // Status line and header lines without the final blank line, e.g.
  // "HTTP/1.1 200 OK\r\nContent-Length: 5". An empty head means "HTTP/1.1 200 OK" with a
  // Content-Length of the body.
  std::string head;
  std::string body;
  bool stall_head = false;                  // read the request, then send nothing
  std::chrono::milliseconds head_delay{0};  // wait this long before sending the head
  std::optional<std::size_t> stall_after;   // send the head and this many body bytes, then nothing
  // Send the body in pieces of this size with this pause before each (0: all at once).
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_pause{0};
  bool close_after = false;  // close the connection after the answer

  // "HTTP/1.1 {code} {phrase}" with the extra header lines, Content-Length of the body (unless
  // one of the extra lines is a Content-Length), and the body.
  static FaultResponse status(int code, const std::vector<std::string>& headers = {},
                              std::string body = {});
  // A 200 answer with the body.
  static FaultResponse ok(std::string body);
  // A 200 answer whose body goes out in chunks (64 KiB each), with the extra header lines; a
  // "Transfer-Encoding: chunked" is added unless one of them is a Transfer-Encoding line
  // (which then has to end in chunked), e.g. {"Transfer-Encoding: gzip, chunked"}.
  static FaultResponse chunked(const std::vector<std::string>& headers, std::string_view body);
};

class FaultServer {
 public:
  // Uses the test CA's certificate for 127.0.0.1.
  FaultServer();
  FaultServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // The answer for requests of `path` (the request target up to any "?").
  void set(const std::string& path, FaultResponse response);

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string url(std::string_view path) const;

  // TCP connections accepted and requests read so far.
  [[nodiscard]] int connections() const;
  [[nodiscard]] int requests() const;
  // The header block of the last request read ("" before any).
  [[nodiscard]] std::string last_request() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qlm::test
