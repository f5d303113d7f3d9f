// Every network access of the launcher: HTTPS GETs through the settings' one client, small
// documents read into memory with a byte limit, large files streamed to disk with a size limit,
// a SHA-256 check and throttled progress reports; and the signed update lists of the feed,
// fetched, verified against the release keys and retried once.
//
// Each operation gives its result or exactly one error text. Nothing here retries except
// fetch_with_retry, and nothing here deletes a file: after a failed download the destination
// holds whatever was written, and the caller removes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http.h"
#include "platform/minisign.h"
#include "zo_launcher/feed_kind.h"
#include "zo_launcher/records.h"
#include "zo_launcher/result.h"

namespace qlm {

// One progress report of a download, copied to whoever receives it.
struct DownloadProgress {
  std::uint64_t downloaded = 0;   // bytes received and written so far
  std::uint64_t total = 0;        // the expected size
  double bytes_per_second = 0.0;  // smoothed speed

  bool operator==(const DownloadProgress&) const = default;
};

using ProgressCallback = std::function<void(const DownloadProgress&)>;

// The smoothed speed of a progress report: `bytes` arrived in `elapsed` (counted as at least
// 1 ms); the first report (`last` exactly 0.0) gives the measured speed, later ones
// 0.3 x measured + 0.7 x `last`.
[[nodiscard]] double smoothed_speed(double last, std::uint64_t bytes,
                                    std::chrono::nanoseconds elapsed);

// The byte limits of the feed's documents.
inline constexpr std::uint64_t kManifestLimit = 1'048'576;
inline constexpr std::uint64_t kSignatureLimit = 4'096;

// One GET for `url`. Gives the answer, whose status is 200 to 299, for its body to be read;
// "{url}: {client error}" when there is no answer, "{url}: redirect refused ({status})" for a
// 3xx (never followed) and "{url}: server answered {status}" for any other status.
[[nodiscard]] Result<platform::HttpResponse> http_get(platform::HttpClient& client,
                                                      std::string_view url);

// The whole body of `url`, at most `limit` bytes (a body of exactly `limit` bytes is accepted).
// Holds at most limit + 1 bytes.
[[nodiscard]] Result<std::string> get_to_memory(platform::HttpClient& client, std::string_view url,
                                                std::uint64_t limit);

// Streams the body of `url` into `destination` (created or emptied), checking that it is
// exactly `size` bytes with the SHA-256 `sha256` (64 lower-case hexadecimal digits). The data
// is flushed to disk before the checks. `progress` is called on this thread at most every
// 120 ms, when `size` is reached, and once more after the digest check.
[[nodiscard]] Status download_to_file(platform::HttpClient& client, std::string_view url,
                                      const std::filesystem::path& destination, std::uint64_t size,
                                      std::string_view sha256, const ProgressCallback& progress);

// ---------------------------------------------------------------------------------------------
// Signed update lists.

// "{base}/{channel}/{kind}.json" with every trailing "/" of `base` removed, and that address
// followed by ".minisig".
[[nodiscard]] std::string manifest_url(std::string_view base, std::string_view channel,
                                       FeedKind kind);
[[nodiscard]] std::string signature_url(std::string_view base, std::string_view channel,
                                        FeedKind kind);

// The trusted comment an update list must be signed with: "qlm {kind} {channel} {version}
// {published_unix}".
[[nodiscard]] std::string signed_comment(std::string_view kind, std::string_view channel,
                                         std::string_view version, std::uint64_t published_unix);

// Why verify_signed_document refused a document; `text` gives what callers see.
struct VerifyError {
  struct NoReleaseKey {};
  struct TooLarge {
    std::string name;  // "manifest" or "signature"
    std::uint64_t size = 0;
  };
  struct UnreadableSignature {
    std::string reason;
  };
  struct DoesNotVerify {};
  struct InvalidManifest {
    std::string reason;
  };
  struct SignedCommentMismatch {
    std::string actual;
    std::string expected;
  };
  struct OtherFeed {
    std::string feed;  // "kind {} channel {}"
  };
  std::variant<NoReleaseKey, TooLarge, UnreadableSignature, DoesNotVerify, InvalidManifest,
               SignedCommentMismatch, OtherFeed>
      reason;

  [[nodiscard]] std::string text() const;
  // Whether a second attempt may succeed (a feed caught in the middle of an update).
  [[nodiscard]] bool retryable() const;
};

// Checks an update list against its signature text, the release keys (tried in order) and the
// feed that was asked for. Gives the list's Envelope, or why it was refused.
[[nodiscard]] std::expected<Envelope, VerifyError> verify_signed_document(
    std::string_view document, std::string_view signature, FeedKind kind, std::string_view channel,
    std::span<const platform::MinisignPublicKey> keys);

// A verified update list: its bytes as received, and its signed header.
struct SignedDocument {
  std::string bytes;
  Envelope envelope;
};

// A failed fetch: one text, and whether a second attempt may succeed.
struct FetchError {
  std::string text;
  bool retry = false;
};

// Fetches an update list and its signature and verifies them.
[[nodiscard]] std::expected<SignedDocument, FetchError> fetch_signed_document(
    platform::HttpClient& client, std::string_view base, std::string_view channel, FeedKind kind,
    std::span<const platform::MinisignPublicKey> keys);

// fetch_signed_document, once more after `retry_pause` when the first failure may pass; a
// second failure gives "{second} (after a retry; first: {first})".
[[nodiscard]] Result<SignedDocument> fetch_with_retry(
    platform::HttpClient& client, std::string_view base, std::string_view channel, FeedKind kind,
    std::span<const platform::MinisignPublicKey> keys, std::chrono::milliseconds retry_pause);

}  // namespace qlm
