/*
 * Applies the acceptance rules to an update list once its JSON is read. parse_manifest reads the
 * document into a Manifest. apply_manifest_rules then checks the schema, versions, build id,
 * server address and every platform download in a fixed order, returning the first error, and
 * finally trims the news. Download addresses and game file lists are checked with
 * check_same_origin against the feed base, so they must share its origin. asset_for_platform later
 * picks one platform's download from an accepted list.
 */
#include "zo_launcher/manifest.h"

#include <algorithm>

#include <fmt/format.h>

#include "zo_launcher/news.h"
#include "zo_launcher/origin.h"
#include "zo_launcher/text.h"

namespace qlm {
namespace {

using Checked = std::expected<void, ManifestError>;

std::unexpected<ManifestError> invalid(std::string rule_text) {
  return std::unexpected(ManifestError::invalid(std::move(rule_text)));
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_host_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

Checked check_strict(std::string_view version) {
  if (auto v = parse_strict_version(version); !v) return std::unexpected(std::move(v.error()));
  return {};
}

Checked check_build(std::string_view build) {
  // A build id must be exactly 40 hex digits of either case; 39 or 41 characters, or one non-hex
  // character, fail.
  if (build.size() != 40 || !std::all_of(build.begin(), build.end(), is_hex_digit)) {
    return invalid(fmt::format("build {} is not a full commit", build));
  }
  return {};
}

Checked check_asset(const std::string& name, const Asset& asset, FeedKind kind,
                    std::string_view base) {
  if (auto same = check_same_origin(asset.url, base); !same) return invalid(same.error());
  // A zero size counts as missing. The digest must be lowercase hex, so an uppercase digest is
  // refused here.
  if (asset.size == 0 || !is_sha256_hex(asset.sha256)) {
    return invalid(fmt::format("{}: size or sha256 missing", name));
  }
  // Only game lists must carry a file list and its digest; other kinds stop after the download
  // checks.
  if (kind != FeedKind::Game) return {};
  if (!asset.files_url || !asset.files_sha256) return invalid(fmt::format("{}: no file list", name));
  if (auto same = check_same_origin(*asset.files_url, base); !same) return invalid(same.error());
  if (!is_sha256_hex(*asset.files_sha256)) return invalid(fmt::format("{}: files_sha256", name));
  return {};
}

void cut_and_clean_news(std::vector<NewsItem>& news) {
  // Items past kMaxNewsItems are dropped before cleaning. A link that fails check_news_link is
  // removed instead of refusing the whole list.
  if (news.size() > kMaxNewsItems) news.resize(kMaxNewsItems);
  for (NewsItem& item : news) {
    item.date = clean_news_text(item.date, kMaxNewsDateChars);
    item.text = clean_news_text(item.text, kMaxNewsTextChars);
    if (item.link && !check_news_link(*item.link)) item.link.reset();
  }
}

}  // namespace

std::expected<Manifest, ManifestError> parse_manifest(std::string_view document, FeedKind kind,
                                                      std::string_view base) {
  auto manifest = read_json_document<Manifest>(document);
  if (!manifest) return std::unexpected(ManifestError::parse(std::move(manifest.error())));
  return apply_manifest_rules(std::move(*manifest), kind, base);
}

std::expected<Manifest, ManifestError> apply_manifest_rules(Manifest manifest, FeedKind kind,
                                                            std::string_view base) {
  // A schema above 1 gives NewerSchema rather than Invalid, keeping "update the launcher" apart
  // from a broken list; 0 is plainly invalid.
  if (manifest.schema > 1) return std::unexpected(ManifestError::newer_schema(manifest.schema));
  if (manifest.schema == 0) return invalid("schema 0");
  if (auto ok = check_strict(manifest.version); !ok) return std::unexpected(std::move(ok.error()));
  if (manifest.build) {
    if (auto ok = check_build(*manifest.build); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (manifest.min_launcher) {
    if (auto ok = check_strict(*manifest.min_launcher); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (manifest.server) {
    if (auto ok = check_server_address(*manifest.server); !ok) return invalid(std::move(ok.error()));
  }
  // The map holds the platforms in byte order of their names: the first broken one is named.
  for (const auto& [name, asset] : manifest.platforms) {
    if (auto ok = check_asset(name, asset, kind, base); !ok) return std::unexpected(std::move(ok.error()));
  }
  cut_and_clean_news(manifest.news);
  return manifest;
}

Status check_server_address(std::string_view text) {
  // The split is at the last colon. Example: "play.example:7777" gives host "play.example" and
  // port "7777", which parses to 7777 and passes.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("server {} is not host:port", text));
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  bool host_ok = !host.empty() && host.size() <= 253 && host[0] != '-' &&
                 std::all_of(host.begin(), host.end(), is_host_char);
  bool port_ok = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), is_digit);
  if (port_ok) {
    unsigned value = 0;
    // At most five digits, so value stays below 100000 and cannot overflow. Both "0" and "65536"
    // fail the range check.
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    port_ok = value >= 1 && value <= 65535;
  }
  if (!host_ok || !port_ok) return fail(fmt::format("server {} is not allowed", text));
  return {};
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string clean_news_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  // kept counts characters, not bytes, and a dropped control character does not count. With limit
  // 3, "a\nbcd" gives "abc".
  while (pos < text.size() && kept < limit) {
    std::size_t start = pos;
    auto cp = decode_utf8(text, pos);
    if (!cp) {
      out += "\xEF\xBF\xBD";  // U+FFFD for one byte that is not UTF-8
      ++pos;
      ++kept;
      continue;
    }
    if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) continue;
    out.append(text.substr(start, pos - start));
    ++kept;
  }
  return out;
}

std::expected<Asset, ManifestError> asset_for_platform(const Manifest& manifest,
                                                       std::string_view platform) {
  // A missing key gives NoDownload naming the platform; the lookup is exact and case-sensitive.
  auto entry = manifest.platforms.find(std::string(platform));
  if (entry == manifest.platforms.end()) {
    return std::unexpected(ManifestError::no_download(std::string(platform)));
  }
  // copy_asset builds a member-wise copy, so the caller gets its own Asset apart from the
  // manifest's.
  return copy_asset(entry->second);
}

}  // namespace qlm
