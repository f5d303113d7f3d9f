// The rules of an update list. A signed list is only known to come from the release keys;
// whether its content can be used is decided here, rule by rule in a fixed order, stopping at
// the first that fails: the schema number, the strict form of the versions, the build id, the
// game-server address, every platform's download (by platform name), the file lists of a game
// list, and last the cut and cleaning of the news. No partly checked list is ever given out.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "zo_launcher/feed_kind.h"
#include "zo_launcher/manifest_error.h"
#include "zo_launcher/records.h"
#include "zo_launcher/result.h"
#include "zo_launcher/version.h"

namespace qlm {

// At most this many news items stay in an accepted list; longer dates and texts are cut.
inline constexpr std::size_t kMaxNewsItems = 5;
inline constexpr std::size_t kMaxNewsDateChars = 32;
inline constexpr std::size_t kMaxNewsTextChars = 200;

// Reads the verified bytes of a `kind` list fetched from the feed at `base` and applies every
// rule to it; gives the list with its news cut and cleaned, or the first rule's error.
[[nodiscard]] std::expected<Manifest, ManifestError> parse_manifest(std::string_view document,
                                                                    FeedKind kind,
                                                                    std::string_view base);

// The rules of parse_manifest after the reading, on a list already read.
[[nodiscard]] std::expected<Manifest, ManifestError> apply_manifest_rules(Manifest manifest,
                                                                          FeedKind kind,
                                                                          std::string_view base);

// Nothing when `text` is a usable game-server address "host:port", else
// "server {} is not host:port" or "server {} is not allowed" with the text.
[[nodiscard]] Status check_server_address(std::string_view text);

// True for exactly 64 characters of "0"-"9" and "a"-"f".
[[nodiscard]] bool is_sha256_hex(std::string_view text);

// The characters (Unicode scalar values) of `text` without control characters (U+0000-U+001F,
// U+007F-U+009F), at most `limit` of them; nothing is put in place of what was dropped or cut.
[[nodiscard]] std::string clean_news_text(std::string_view text, std::size_t limit);

// The download stored under `platform` (exact, case-sensitive name), or NoDownload.
[[nodiscard]] std::expected<Asset, ManifestError> asset_for_platform(const Manifest& manifest,
                                                                     std::string_view platform);

}  // namespace qlm
