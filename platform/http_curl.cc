#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/http.h"

namespace qlm::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait for socket activity; curl's own timers are served at least this often.
constexpr std::chrono::milliseconds kMaxPollWait{250};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::optional<std::string> non_empty_env(const char* name) {
  auto value = get_env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// "host:port" of an address, the key of the per-host limit of idle connections.
std::string host_key(const std::string& url) {
  CURLU* parsed = curl_url();
  std::string key = url;
  if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      key = fmt::format("{}:{}", host, port);
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return key;
}

}  // namespace

void apply_proxy_environment(HttpClientConfig& config) {
  config.no_proxy = non_empty_env("NO_PROXY");
  if (!config.no_proxy) config.no_proxy = non_empty_env("no_proxy");
  config.proxy.reset();
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (auto value = non_empty_env(name)) {
      config.proxy = std::move(value);
      break;
    }
  }
}

std::string http_status_text(int status) {
  static const std::map<int, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {426, "Upgrade Required"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  auto found = kPhrases.find(status);
  return fmt::format(
      "{:03} {}", status,
      found == kPhrases.end() ? std::string_view("<unknown status code>") : found->second);
}

// The client's shared part: its configuration, the pool (a libcurl share handle) and the lock
// that serialises every call into libcurl, so that requests on several threads never run
// libcurl code at the same time.
struct HttpClient::Impl {
  HttpClientConfig config;
  std::mutex curl_mutex;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::map<std::string, std::size_t> pooled_in_flight;  // under curl_mutex

  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

// One request: its own easy and multi handle, driven by the thread that reads it. Everything
// here is touched by that thread only; libcurl calls happen under the client's lock.
struct HttpResponse::Transfer {
  std::shared_ptr<HttpClient::Impl> client;
  std::string url;
  std::string pool_key;
  bool pooled = false;  // counted in pooled_in_flight
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::vector<std::pair<curl_socket_t, int>> sockets;  // what libcurl wants watched
  std::optional<Clock::time_point> timer;              // when libcurl wants to run again

  std::optional<Clock::time_point> request_sent;
  bool head_done = false;
  long status = 0;
  bool finished = false;
  std::string error;  // why the transfer failed; empty when it completed

  // Body bytes that arrived but were not read yet, and the reader's buffer while it waits.
  std::string pending;
  std::size_t pending_offset = 0;
  char* target = nullptr;
  std::size_t target_size = 0;
  std::size_t target_filled = 0;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    std::lock_guard lock(client->curl_mutex);
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (pooled) {
      auto it = client->pooled_in_flight.find(pool_key);
      if (it != client->pooled_in_flight.end() && --it->second == 0) {
        client->pooled_in_flight.erase(it);
      }
    }
  }

  [[nodiscard]] std::size_t pending_size() const { return pending.size() - pending_offset; }

  std::size_t take_pending(void* buffer, std::size_t size) {
    std::size_t n = std::min(size, pending_size());
    std::memcpy(buffer, pending.data() + pending_offset, n);
    pending_offset += n;
    if (pending_offset == pending.size()) {
      pending.clear();
      pending_offset = 0;
    }
    return n;
  }

  void note_head() {
    if (head_done) return;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head_done = true;
  }

  void fail_with(std::string text) {
    finished = true;
    error = std::move(text);
  }

  // Waits for socket activity or libcurl's timer (never past `limit`), then lets libcurl work.
  void drive(Clock::time_point limit);
  void collect_done();
};

namespace {

using Transfer = HttpResponse::Transfer;

int socket_callback(CURL*, curl_socket_t socket, int what, void* user, void*) {
  auto& sockets = static_cast<Transfer*>(user)->sockets;
  auto it = std::find_if(sockets.begin(), sockets.end(),
                         [socket](const auto& entry) { return entry.first == socket; });
  if (what == CURL_POLL_REMOVE) {
    if (it != sockets.end()) sockets.erase(it);
  } else if (it != sockets.end()) {
    it->second = what;
  } else {
    sockets.emplace_back(socket, what);
  }
  return 0;
}

int timer_callback(CURLM*, long timeout_ms, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (timeout_ms < 0) {
    t.timer.reset();
  } else {
    t.timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The first transfer coding of a header line other than chunked, if the line is a
// Transfer-Encoding header that names one.
//
// Bodies are read as they travel: only chunked framing is taken. libcurl would unpack any
// other transfer coding (gzip, deflate, several stacked) whether or not it was asked for, so a
// few kilobytes on the wire could become gigabytes before any byte limit of the reader is
// seen. Refusing those codings at the head keeps every limit on the bytes that actually
// arrive; no server of ours sends them. (Content codings are never unpacked: the client does
// not ask for them, and a body that carries one anyway is delivered as it came.)
std::optional<std::string> refused_transfer_coding(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!equal_ignoring_case(trimmed(line.substr(0, colon)), "transfer-encoding")) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(colon + 1);
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view coding = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    coding = trimmed(coding.substr(0, coding.find(';')));
    if (!coding.empty() && !equal_ignoring_case(coding, "chunked")) return std::string(coding);
  }
  return std::nullopt;
}

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (auto coding = refused_transfer_coding(line)) {
    // A count other than the line's length makes libcurl end the transfer here.
    t.fail_with(fmt::format("transfer coding {} refused", *coding));
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t.note_head();  // 1xx heads are followed by the real one
  }
  return size * count;
}

// The body as libcurl delivers it: straight into the reader's buffer while it waits, the rest
// kept until the next read. Nothing is unpacked (see header_callback), so what is kept is at most
// what one pass over the connection brings in, not a multiple of it.
size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t total = size * count;
  t.note_head();
  std::size_t direct = 0;
  if (t.target != nullptr && t.pending_size() == 0) {
    direct = std::min(total, t.target_size - t.target_filled);
    std::memcpy(t.target + t.target_filled, data, direct);
    t.target_filled += direct;
  }
  t.pending.append(data + direct, total - direct);
  return total;
}

int prereq_callback(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->request_sent = Clock::now();
  return CURL_PREREQFUNC_OK;
}

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_locks[data].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_locks[data].unlock();
}

}  // namespace

void HttpResponse::Transfer::drive(Clock::time_point limit) {
  auto now = Clock::now();
  auto wake = std::min(limit, now + kMaxPollWait);
  if (timer && *timer < wake) wake = *timer;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
  std::vector<pollfd> fds;
  for (auto [socket, what] : sockets) {
    short events = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
    fds.push_back(pollfd{socket, events, 0});
  }
  int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait.count(), 0)));
  if (ready < 0) ready = 0;  // EINTR: just look again

  std::lock_guard lock(client->curl_mutex);
  int running = 0;
  for (const pollfd& fd : fds) {
    if (fd.revents == 0) continue;
    int flags = 0;
    if ((fd.revents & (POLLIN | POLLHUP)) != 0) flags |= CURL_CSELECT_IN;
    if ((fd.revents & POLLOUT) != 0) flags |= CURL_CSELECT_OUT;
    if ((fd.revents & (POLLERR | POLLNVAL)) != 0) flags |= CURL_CSELECT_ERR;
    curl_multi_socket_action(multi, fd.fd, flags, &running);
  }
  if (ready == 0 || (timer && Clock::now() >= *timer)) {
    timer.reset();
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  collect_done();
}

void HttpResponse::Transfer::collect_done() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURLcode code = message->data.result;
    if (finished) continue;  // ended by the launcher itself, with its own text
    if (code != CURLE_OK) {
      fail_with(error_buffer[0] != '\0' ? std::string(error_buffer)
                                        : std::string(curl_easy_strerror(code)));
    } else {
      note_head();
      finished = true;
    }
  }
}

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return static_cast<int>(transfer_->status); }

Result<std::size_t> HttpResponse::read(void* buffer, std::size_t size) {
  Transfer& t = *transfer_;
  if (size == 0) return 0;
  if (t.pending_size() > 0) return t.take_pending(buffer, size);
  if (t.finished) {
    if (!t.error.empty()) return fail(t.error);
    return 0;
  }
  auto timeout = t.client->config.read_timeout;
  auto limit = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
  t.target = static_cast<char*>(buffer);
  t.target_size = size;
  t.target_filled = 0;
  while (t.target_filled == 0 && t.pending_size() == 0 && !t.finished) {
    if (Clock::now() >= limit) {
      t.fail_with(fmt::format("timed out waiting for data ({})", duration_text(timeout)));
      break;
    }
    t.drive(limit);
  }
  t.target = nullptr;
  if (t.target_filled > 0) return t.target_filled;
  if (t.pending_size() > 0) return t.take_pending(buffer, size);
  if (!t.error.empty()) return fail(t.error);
  return 0;
}

HttpClient::HttpClient(HttpClientConfig config) : impl_(std::make_shared<Impl>()) {
  global_init();
  impl_->config = std::move(config);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() = default;

const HttpClientConfig& HttpClient::config() const { return impl_->config; }

namespace {

void configure_easy(Transfer& t, const HttpClientConfig& c, bool reuse) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  if (c.https_only) {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, c.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(c.max_redirects));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, c.user_agent.c_str());
  // The proxy is always set explicitly, so libcurl never reads the environment itself.
  curl_easy_setopt(e, CURLOPT_PROXY, c.proxy ? c.proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, c.no_proxy ? c.no_proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // No coding is asked for: bodies arrive as the server sends them (see header_callback).
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(e, CURLOPT_TRANSFER_ENCODING, 0L);
  // Only the configured roots: no CA file or folder of the system.
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  if (!c.ca_bundle_pem.empty()) {
    curl_blob blob{const_cast<char*>(c.ca_bundle_pem.data()), c.ca_bundle_pem.size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(c.idle_timeout.count()));
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, prereq_callback);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
}

}  // namespace

Result<HttpResponse> HttpClient::get(std::string_view url) {
  auto t = std::make_unique<Transfer>();
  t->client = impl_;
  t->url = std::string(url);
  t->pool_key = host_key(t->url);
  const HttpClientConfig& c = impl_->config;
  {
    std::lock_guard lock(impl_->curl_mutex);
    t->easy = curl_easy_init();
    t->multi = curl_multi_init();
    if (t->easy == nullptr || t->multi == nullptr) return fail("out of memory");
    // A connection is kept for reuse only while fewer than the per-host limit of requests that
    // may return theirs to the pool are under way; others close their connection afterwards.
    std::size_t& pooled = impl_->pooled_in_flight[t->pool_key];
    t->pooled = pooled < c.max_idle_per_host;
    if (t->pooled) ++pooled;
    configure_easy(*t, c, t->pooled);
    curl_easy_setopt(t->easy, CURLOPT_SHARE, impl_->share);
    curl_multi_setopt(t->multi, CURLMOPT_SOCKETFUNCTION, socket_callback);
    curl_multi_setopt(t->multi, CURLMOPT_SOCKETDATA, t.get());
    curl_multi_setopt(t->multi, CURLMOPT_TIMERFUNCTION, timer_callback);
    curl_multi_setopt(t->multi, CURLMOPT_TIMERDATA, t.get());
    curl_multi_setopt(t->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(c.max_idle_connections));
    if (curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) return fail("out of memory");
  }
  while (!t->head_done && !t->finished) {
    auto limit = Clock::time_point::max();
    if (t->request_sent && c.head_timeout.count() > 0) {
      limit = *t->request_sent + c.head_timeout;
      if (Clock::now() >= limit) {
        return fail(
            fmt::format("timed out waiting for the answer ({})", duration_text(c.head_timeout)));
      }
    }
    t->drive(limit);
  }
  if (!t->head_done) return fail(t->error);
  return HttpResponse(std::move(t));
}

}  // namespace qlm::platform
