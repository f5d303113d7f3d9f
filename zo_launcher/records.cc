/*
 * Declares how each stored or fetched record maps to JSON for the shared reader and writer. Each
 * JsonRecord specialisation lists its fields with key, missing-key handling, and whether the field
 * may be dropped from the end of the array form. read_json_document is explicitly instantiated
 * here for each record, and pretty writers exist for the installed state and the news cache. The
 * copy helpers build explicit member-wise copies, and cached_news_from_items turns a list's news
 * into the cached form.
 */
#include "zo_launcher/records.h"

#include "zo_launcher/json.h"

namespace qlm {

// The declarations of the records: each field's member, JSON key, what a missing key gives and
// whether the field may be left off at the end of the array form. Leaf records come first.

using enum JsonMissingKey;
using enum JsonElement;

// url, size and sha256 must be present. The two file-list fields take their defaults when absent;
// apply_manifest_rules then requires both for game lists.
template <>
struct JsonRecord<Asset> {
  static constexpr std::string_view name = "Asset";
  static constexpr std::array fields = {
      json_field<&Asset::url>("url", kRefused, kRequired),
      json_field<&Asset::size>("size", kRefused, kRequired),
      json_field<&Asset::sha256>("sha256", kRefused, kRequired),
      json_field<&Asset::files_url>("files_url", kDefault, kMayBeLeftOff),
      json_field<&Asset::files_sha256>("files_sha256", kDefault, kMayBeLeftOff),
  };
};

// date and text are required. A missing link stays at its default, and a present one is later
// checked by check_news_link.
template <>
struct JsonRecord<NewsItem> {
  static constexpr std::string_view name = "NewsItem";
  static constexpr std::array fields = {
      json_field<&NewsItem::date>("date", kRefused, kRequired),
      json_field<&NewsItem::text>("text", kRefused, kRequired),
      json_field<&NewsItem::link>("link", kDefault, kMayBeLeftOff),
  };
};

// schema, kind, channel, version, published_unix and platforms must be present. The other five
// keys take their defaults when missing and are checked by apply_manifest_rules only when set.
template <>
struct JsonRecord<Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr std::array fields = {
      json_field<&Manifest::schema>("schema", kRefused, kRequired),
      json_field<&Manifest::kind>("kind", kRefused, kRequired),
      json_field<&Manifest::channel>("channel", kRefused, kRequired),
      json_field<&Manifest::version>("version", kRefused, kRequired),
      json_field<&Manifest::published_unix>("published_unix", kRefused, kRequired),
      json_field<&Manifest::build>("build", kDefault, kMayBeLeftOff),
      json_field<&Manifest::protocol>("protocol", kDefault, kMayBeLeftOff),
      json_field<&Manifest::server>("server", kDefault, kMayBeLeftOff),
      json_field<&Manifest::min_launcher>("min_launcher", kDefault, kMayBeLeftOff),
      json_field<&Manifest::news>("news", kDefault, kMayBeLeftOff),
      json_field<&Manifest::platforms>("platforms", kRefused, kRequired),
  };
};

// Unlike a NewsItem, a CachedNews in the array form needs its link element (null allowed).
template <>
struct JsonRecord<CachedNews> {
  static constexpr std::string_view name = "CachedNews";
  static constexpr std::array fields = {
      json_field<&CachedNews::date>("date", kRefused, kRequired),
      json_field<&CachedNews::text>("text", kRefused, kRequired),
      json_field<&CachedNews::link>("link", kDefault, kRequired),
  };
};

// Both the time stamp and the item list are required; each item follows the CachedNews rules.
template <>
struct JsonRecord<NewsCache> {
  static constexpr std::string_view name = "NewsCache";
  static constexpr std::array fields = {
      json_field<&NewsCache::published_unix>("published_unix", kRefused, kRequired),
      json_field<&NewsCache::items>("items", kRefused, kRequired),
  };
};

// Repeats the first five Manifest fields with the same keys and rules.
template <>
struct JsonRecord<Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr std::array fields = {
      json_field<&Envelope::schema>("schema", kRefused, kRequired),
      json_field<&Envelope::kind>("kind", kRefused, kRequired),
      json_field<&Envelope::channel>("channel", kRefused, kRequired),
      json_field<&Envelope::version>("version", kRefused, kRequired),
      json_field<&Envelope::published_unix>("published_unix", kRefused, kRequired),
  };
};

// Each entry of a game file list needs its path, size and digest; none has a default.
template <>
struct JsonRecord<FileEntry> {
  static constexpr std::string_view name = "FileEntry";
  static constexpr std::array fields = {
      json_field<&FileEntry::path>("path", kRefused, kRequired),
      json_field<&FileEntry::size>("size", kRefused, kRequired),
      json_field<&FileEntry::sha256>("sha256", kRefused, kRequired),
  };
};

template <>
struct JsonRecord<FilesJson> {
  static constexpr std::string_view name = "FilesJson";
  static constexpr std::array fields = {
      json_field<&FilesJson::files>("files", kRefused, kRequired),
  };
};

// Both keys are required: a version string and its time stamp.
template <>
struct JsonRecord<Seen> {
  static constexpr std::string_view name = "Seen";
  static constexpr std::array fields = {
      json_field<&Seen::version>("version", kRefused, kRequired),
      json_field<&Seen::published_unix>("published_unix", kRefused, kRequired),
  };
};

// Every field takes its default when missing, so a document naming none of these keys still reads.
template <>
struct JsonRecord<InstalledState> {
  static constexpr std::string_view name = "InstalledState";
  static constexpr std::array fields = {
      json_field<&InstalledState::current_version>("current_version", kDefault, kMayBeLeftOff),
      json_field<&InstalledState::previous_version>("previous_version", kDefault, kMayBeLeftOff),
      json_field<&InstalledState::installed_at_unix>("installed_at_unix", kDefault,
                                                     kMayBeLeftOff),
      json_field<&InstalledState::installed_sha256>("installed_sha256", kDefault, kMayBeLeftOff),
      json_field<&InstalledState::highest_seen>("highest_seen", kDefault, kMayBeLeftOff),
      json_field<&InstalledState::first_start_pending>("first_start_pending", kDefault,
                                                       kMayBeLeftOff),
      json_field<&InstalledState::last_server>("last_server", kDefault, kMayBeLeftOff),
  };
};

// Forwards to read_json_record. It is defined here so that every JsonRecord specialisation above
// is visible where the template is instantiated.
template <class R>
Result<R> read_json_document(std::string_view bytes) {
  return read_json_record<R>(bytes);
}

// Explicit instantiations for all ten records. A record not listed here has no read_json_document
// definition for other files to link against.
template Result<Manifest> read_json_document<Manifest>(std::string_view);
template Result<Asset> read_json_document<Asset>(std::string_view);
template Result<NewsItem> read_json_document<NewsItem>(std::string_view);
template Result<NewsCache> read_json_document<NewsCache>(std::string_view);
template Result<CachedNews> read_json_document<CachedNews>(std::string_view);
template Result<Envelope> read_json_document<Envelope>(std::string_view);
template Result<FilesJson> read_json_document<FilesJson>(std::string_view);
template Result<FileEntry> read_json_document<FileEntry>(std::string_view);
template Result<InstalledState> read_json_document<InstalledState>(std::string_view);
template Result<Seen> read_json_document<Seen>(std::string_view);

// Writing starts at indentation level 0; the layout comes from write_value and the InstalledState
// field list.
std::string write_pretty_json(const InstalledState& state) {
  std::string out;
  write_value(out, state, 0);
  return out;
}

std::string write_pretty_json(const NewsCache& cache) {
  std::string out;
  write_value(out, cache, 0);
  return out;
}

// Every member is listed by hand, so a new Asset member must be added here or the copy silently
// loses it.
Asset copy_asset(const Asset& asset) {
  return Asset{asset.url, asset.size, asset.sha256, asset.files_url, asset.files_sha256};
}

Manifest copy_manifest(const Manifest& manifest) {
  // platforms starts empty in the initializer and is filled below, copying each asset through
  // copy_asset.
  Manifest copy{manifest.schema,       manifest.kind,     manifest.channel,
                manifest.version,      manifest.published_unix, manifest.build,
                manifest.protocol,     manifest.server,   manifest.min_launcher,
                manifest.news,         {}};
  for (const auto& [platform, asset] : manifest.platforms) {
    // The source map is walked in key order, so inserting with the hint at end places each entry
    // without a full search.
    copy.platforms.emplace_hint(copy.platforms.end(), platform, copy_asset(asset));
  }
  return copy;
}

std::vector<CachedNews> cached_news_from_items(const std::vector<NewsItem>& items) {
  std::vector<CachedNews> out;
  out.reserve(items.size());
  // Date, text and link are copied one to one; the link stays empty where the item had none.
  for (const NewsItem& item : items) out.push_back(CachedNews{item.date, item.text, item.link});
  return out;
}

}  // namespace qlm
