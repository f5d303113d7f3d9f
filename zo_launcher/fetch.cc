/*
 * Runs the launcher's HTTPS fetches and the checks of its signed update lists. http_get screens
 * the status of one answer. get_to_memory reads the body into a string capped one byte past the
 * limit, while download_to_file streams it through a 1 MiB write buffer into a file, hashing it
 * and reporting progress as it goes. verify_signed_document checks size, signature, header and
 * feed in that order. fetch_signed_document puts the two downloads in front of it, and
 * fetch_with_retry repeats the whole fetch once when the refusal may pass.
 */
#include "zo_launcher/fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "platform/download_file.h"
#include "platform/sha256.h"
#include "zo_launcher/text.h"

namespace qlm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferSize = 65'536;
constexpr std::size_t kWriteBufferSize = 1'048'576;
constexpr std::chrono::nanoseconds kReportInterval{120'000'000};

// The download's destination behind its write buffer.
class BufferedFile {
 public:
  explicit BufferedFile(platform::DownloadFile file) : file_(std::move(file)) {
    buffer_.reserve(kWriteBufferSize);
  }
  // What is still buffered reaches the file even when the download failed.
  ~BufferedFile() { (void)flush(); }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Example: with 1,000,000 bytes buffered, a 65,536-byte write would exceed 1,048,576, so the
  // buffer is flushed first and the new bytes start a fresh buffer. A write of 1 MiB or more goes
  // straight to the file after that flush, so byte order is kept.
  [[nodiscard]] Status write(const char* data, std::size_t size) {
    if (buffer_.size() + size > kWriteBufferSize) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (size >= kWriteBufferSize) return file_.write(data, size);
    buffer_.insert(buffer_.end(), data, data + size);
    return {};
  }

  [[nodiscard]] Status flush() {
    if (buffer_.empty()) return {};
    auto written = file_.write(buffer_.data(), buffer_.size());
    // The buffer is cleared even when the write failed, so the destructor's flush does not write
    // the same bytes again.
    buffer_.clear();
    return written;
  }

  [[nodiscard]] Status sync() { return file_.sync(); }

 private:
  platform::DownloadFile file_;
  std::vector<char> buffer_;
};

// The throttled progress reports of one download.
class ProgressReporter {
 public:
  ProgressReporter(std::uint64_t total, const ProgressCallback& callback)
      : total_(total), callback_(callback), last_time_(Clock::now()) {}

  // Reports when `count` has reached the total or the report interval has passed.
  void maybe_report(std::uint64_t count) {
    auto now = Clock::now();
    // Once the total is reached every call reports, whatever the interval; below it, reports come
    // at most once per 120 ms.
    if (count >= total_ || now - last_time_ >= kReportInterval) report(count, now);
  }

  // The closing report: the same speed as the last one.
  void final_report(std::uint64_t count) {
    if (callback_) callback_(DownloadProgress{count, total_, speed_});
  }

 private:
  void report(std::uint64_t count, Clock::time_point now) {
    // A count below the last one counts as no new bytes rather than wrapping around.
    std::uint64_t bytes = count > last_count_ ? count - last_count_ : 0;
    speed_ = smoothed_speed(speed_, bytes, now - last_time_);
    last_count_ = count;
    last_time_ = now;
    if (callback_) callback_(DownloadProgress{count, total_, speed_});
  }

  std::uint64_t total_;
  // This is a reference to the caller's callback, which must outlive the reporter; an empty
  // function is skipped at each report.
  const ProgressCallback& callback_;
  Clock::time_point last_time_;
  std::uint64_t last_count_ = 0;
  double speed_ = 0.0;
};

}  // namespace

// Example: a first report of 1,000 bytes in 500 ms gives 2,000 B/s; a next report of 3,000 bytes
// in 1 s gives 0.3 x 3,000 + 0.7 x 2,000 = 2,300 B/s.
double smoothed_speed(double last, std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  // Whole seconds and the nanosecond remainder are converted separately. Anything under 1 ms, zero
  // included, counts as 1 ms, so the division stays finite.
  double seconds = std::max(static_cast<double>(elapsed.count() / 1'000'000'000) +
                                static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9,
                            0.001);
  double measured = static_cast<double>(bytes) / seconds;
  return last == 0.0 ? measured : 0.3 * measured + 0.7 * last;
}

Result<platform::HttpResponse> http_get(platform::HttpClient& client, std::string_view url) {
  auto response = client.get(url);
  if (!response) return fail(fmt::format("{}: {}", url, response.error()));
  int status = response->status();
  // Any 3xx answer becomes an error and its body is never read.
  if (status >= 300 && status <= 399) {
    return fail(fmt::format("{}: redirect refused ({})", url, platform::http_status_text(status)));
  }
  if (status >= 200 && status <= 299) return std::move(*response);
  return fail(fmt::format("{}: server answered {}", url, platform::http_status_text(status)));
}

Result<std::string> get_to_memory(platform::HttpClient& client, std::string_view url,
                                  std::uint64_t limit) {
  auto body = http_get(client, url);
  if (!body) return fail(body.error());
  std::string bytes;
  // Never more than limit + 1 bytes: enough to tell that the body is too long.
  const std::uint64_t allowance = limit == UINT64_MAX ? limit : limit + 1;
  // Each pass grows the string by up to 64 KiB, reads into the new tail and trims it to what
  // arrived; a zero-byte read is the end of the body.
  while (bytes.size() < allowance) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(allowance - bytes.size(), kReadBufferSize));
    std::size_t old_size = bytes.size();
    bytes.resize(old_size + want);
    auto n = body->read(bytes.data() + old_size, want);
    if (!n) return fail(fmt::format("{}: {}", url, n.error()));
    bytes.resize(old_size + *n);
    if (*n == 0) break;
  }
  // Example: with limit 4,096, a 5,000-byte body stops after 4,097 bytes and fails here. A
  // 4,096-byte body reads 4,096, asks for one more, gets 0 and is kept.
  if (bytes.size() > limit) return fail(fmt::format("{}: more than {} bytes", url, limit));
  return bytes;
}

// Each 64 KiB chunk is hashed and then written, so the digest covers exactly the bytes given to
// the file.
Status download_to_file(platform::HttpClient& client, std::string_view url,
                        const std::filesystem::path& destination, std::uint64_t size,
                        std::string_view sha256, const ProgressCallback& progress) {
  auto body = http_get(client, url);
  if (!body) return fail(body.error());
  auto created = platform::DownloadFile::create(destination);
  if (!created) return fail(fmt::format("{}: {}", destination.string(), created.error()));
  BufferedFile file(std::move(*created));
  auto read_buffer = std::make_unique<char[]>(kReadBufferSize);
  platform::Sha256 digest;
  // One byte more than `size` may be read, so a longer body is noticed; UINT64_MAX is left as is
  // so it does not wrap to 0.
  std::uint64_t remaining = size == UINT64_MAX ? size : size + 1;
  std::uint64_t count = 0;
  ProgressReporter reporter(size, progress);
  while (remaining > 0) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kReadBufferSize));
    auto n = body->read(read_buffer.get(), want);
    if (!n) return fail(fmt::format("download: {}", n.error()));
    if (*n == 0) break;
    remaining -= *n;
    count += *n;
    // Example: with size 10, an 11-byte body fails at its 11th byte, before that byte is hashed or
    // written.
    if (count > size) return fail(fmt::format("download is larger than {} bytes", size));
    digest.update(read_buffer.get(), *n);
    if (auto written = file.write(read_buffer.get(), *n); !written) {
      return fail(fmt::format("writing download: {}", written.error()));
    }
    reporter.maybe_report(count);
  }
  // On the early returns above, the BufferedFile destructor still writes what is buffered; here
  // the flush is explicit so that its error is reported.
  if (auto flushed = file.flush(); !flushed) {
    return fail(fmt::format("writing download: {}", flushed.error()));
  }
  if (auto synced = file.sync(); !synced) {
    return fail(fmt::format("writing download: {}", synced.error()));
  }
  if (count != size) return fail(fmt::format("download size {}, expected {}", count, size));
  std::string actual = platform::to_hex(digest.finish());
  if (actual != sha256) {
    return fail(fmt::format("checksum mismatch: expected {}, got {}", sha256, actual));
  }
  // Reached only when size and digest both match, so a failed download never gets the closing
  // report.
  reporter.final_report(count);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Signed update lists.

namespace {

std::string_view without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// The text without Unicode White_Space at its start.
std::string_view without_leading_white_space(std::string_view text) {
  // Decodes one character at a time and stops at the first one that is not White_Space or is not
  // valid UTF-8, keeping the text from there.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto cp = decode_utf8(text, next);
    if (!cp || !is_unicode_white_space(*cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

}  // namespace

// Example: base "feed//", channel "beta" and the game feed give "feed/beta/game.json";
// signature_url then appends ".minisig".
std::string manifest_url(std::string_view base, std::string_view channel, FeedKind kind) {
  return fmt::format("{}/{}/{}.json", without_trailing_slashes(base), channel,
                     feed_kind_word(kind));
}

std::string signature_url(std::string_view base, std::string_view channel, FeedKind kind) {
  return fmt::format("{}.minisig", manifest_url(base, channel, kind));
}

// Example: kind "launcher", channel "beta", version "2.0" and published 42 give "qlm launcher beta
// 2.0 42".
std::string signed_comment(std::string_view kind, std::string_view channel,
                           std::string_view version, std::uint64_t published_unix) {
  return fmt::format("qlm {} {} {} {}", kind, channel, version, published_unix);
}

// std::visit needs an overload for every alternative of `reason`, so a new alternative needs a new
// case here.
std::string VerifyError::text() const {
  struct Visitor {
    std::string operator()(const NoReleaseKey&) const { return "this launcher has no release key"; }
    std::string operator()(const TooLarge& e) const {
      return fmt::format("{} is too large ({} bytes)", e.name, e.size);
    }
    std::string operator()(const UnreadableSignature& e) const {
      return fmt::format("unreadable signature: {}", e.reason);
    }
    std::string operator()(const DoesNotVerify&) const { return "signature does not verify"; }
    std::string operator()(const InvalidManifest& e) const {
      return fmt::format("manifest is not valid: {}", e.reason);
    }
    std::string operator()(const SignedCommentMismatch& e) const {
      return fmt::format("signed comment {} is not {}", e.actual, e.expected);
    }
    std::string operator()(const OtherFeed& e) const {
      return fmt::format("manifest is for another feed: {}", e.feed);
    }
  };
  return std::visit(Visitor{}, reason);
}

// Only a signature that fails or a trusted comment that disagrees may pass on a second attempt;
// every other refusal is final.
bool VerifyError::retryable() const {
  return std::holds_alternative<DoesNotVerify>(reason) ||
         std::holds_alternative<SignedCommentMismatch>(reason);
}

std::expected<Envelope, VerifyError> verify_signed_document(
    std::string_view document, std::string_view signature, FeedKind kind, std::string_view channel,
    std::span<const platform::MinisignPublicKey> keys) {
  auto refuse = [](auto reason) { return std::unexpected(VerifyError{std::move(reason)}); };
  if (keys.empty()) return refuse(VerifyError::NoReleaseKey{});
  if (document.size() > kManifestLimit) {
    return refuse(VerifyError::TooLarge{"manifest", document.size()});
  }
  if (signature.size() > kSignatureLimit) {
    return refuse(VerifyError::TooLarge{"signature", signature.size()});
  }
  auto decoded = platform::decode_minisign_signature(without_leading_white_space(signature));
  if (!decoded) return refuse(VerifyError::UnreadableSignature{decoded.error()});
  // The signature covers the raw document bytes and is checked before the JSON is parsed. One
  // matching key is enough, and keys after it are not tried.
  bool accepted = std::any_of(keys.begin(), keys.end(), [&](const auto& key) {
    return platform::minisign_verify(*decoded, document, key);
  });
  if (!accepted) return refuse(VerifyError::DoesNotVerify{});
  auto envelope = read_json_document<Envelope>(document);
  if (!envelope) return refuse(VerifyError::InvalidManifest{envelope.error()});
  std::string_view word = feed_kind_word(kind);
  // The expected comment takes version and publish time from the document itself but kind and
  // channel from the request, so the signed comment must agree with both the header and the feed
  // asked for.
  std::string expected = signed_comment(word, channel, envelope->version, envelope->published_unix);
  if (decoded->trusted_comment != expected) {
    return refuse(VerifyError::SignedCommentMismatch{decoded->trusted_comment, expected});
  }
  // The header's own kind and channel must also name the feed that was asked for.
  if (envelope->kind != word || envelope->channel != channel) {
    return refuse(VerifyError::OtherFeed{
        fmt::format("kind {} channel {}", envelope->kind, envelope->channel)});
  }
  return std::move(*envelope);
}

std::expected<SignedDocument, FetchError> fetch_signed_document(
    platform::HttpClient& client, std::string_view base, std::string_view channel, FeedKind kind,
    std::span<const platform::MinisignPublicKey> keys) {
  auto document = get_to_memory(client, manifest_url(base, channel, kind), kManifestLimit);
  if (!document) return std::unexpected(FetchError{document.error(), false});
  auto signature = get_to_memory(client, signature_url(base, channel, kind), kSignatureLimit);
  if (!signature) return std::unexpected(FetchError{signature.error(), false});
  if (!is_valid_utf8(*signature))
    return std::unexpected(FetchError{"signature is not text", false});
  auto envelope = verify_signed_document(*document, *signature, kind, channel, keys);
  if (!envelope)
    return std::unexpected(FetchError{envelope.error().text(), envelope.error().retryable()});
  return SignedDocument{std::move(*document), std::move(*envelope)};
}

Result<SignedDocument> fetch_with_retry(platform::HttpClient& client, std::string_view base,
                                        std::string_view channel, FeedKind kind,
                                        std::span<const platform::MinisignPublicKey> keys,
                                        std::chrono::milliseconds retry_pause) {
  auto first = fetch_signed_document(client, base, channel, kind, keys);
  if (first) return std::move(*first);
  // A first failure that is not retryable is returned as is, with no pause.
  if (!first.error().retry) return fail(std::move(first.error().text));
  std::this_thread::sleep_for(retry_pause);
  auto second = fetch_signed_document(client, base, channel, kind, keys);
  if (second) return std::move(*second);
  // Example: "signature does not verify (after a retry; first: signature does not verify)".
  return fail(
      fmt::format("{} (after a retry; first: {})", second.error().text, first.error().text));
}

}  // namespace qlm
