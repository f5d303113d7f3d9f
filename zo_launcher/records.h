// The launcher's JSON records: the update list (Manifest with its Asset and NewsItem values), its
// signed header (Envelope), the news cache (NewsCache with CachedNews items), the file list
// (FilesJson with FileEntry values) and the installed state (InstalledState with Seen values).
//
// Every record is a plain value that owns all its texts, lists and maps; copies are deep. Fields
// stand in their declared order, which is also the order of a record's array form and the order
// in which a record is written. Each record is read by one generic reader from its declaration
// (records.cc); no record has reading code of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_launcher/result.h"

namespace qlm {

// One platform's download in an update list.
struct Asset {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> files_url;
  std::optional<std::string> files_sha256;

  bool operator==(const Asset&) const = default;
};

// One news entry of an update list.
struct NewsItem {
  std::string date;
  std::string text;
  std::optional<std::string> link;

  bool operator==(const NewsItem&) const = default;
};

// One update list, the content of a feed's list document. `platforms` keys are ordered by their
// UTF-8 bytes.
struct Manifest {
  std::uint32_t schema = 0;
  std::string kind;
  std::string channel;
  std::string version;
  std::uint64_t published_unix = 0;
  std::optional<std::string> build;
  std::optional<std::uint32_t> protocol;
  std::optional<std::string> server;
  std::optional<std::string> min_launcher;
  std::vector<NewsItem> news;
  std::map<std::string, Asset> platforms;

  bool operator==(const Manifest&) const = default;
};

// One cached news entry: a NewsItem as "news-cache.json" keeps it. Unlike a NewsItem, its array
// form needs all three elements.
struct CachedNews {
  std::string date;
  std::string text;
  std::optional<std::string> link;

  bool operator==(const CachedNews&) const = default;
};

// The content of "news-cache.json". The empty cache (published_unix 0, no items) stands for no
// news known.
struct NewsCache {
  std::uint64_t published_unix = 0;
  std::vector<CachedNews> items;

  bool operator==(const NewsCache&) const = default;
};

// The signed header of an update list: read from the same bytes as the whole Manifest, every
// other member skipped.
struct Envelope {
  std::uint32_t schema = 0;
  std::string kind;
  std::string channel;
  std::string version;
  std::uint64_t published_unix = 0;

  bool operator==(const Envelope&) const = default;
};

// One file of a game version as its file list names it.
struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;

  bool operator==(const FileEntry&) const = default;
};

// A file-list document.
struct FilesJson {
  std::vector<FileEntry> files;

  bool operator==(const FilesJson&) const = default;
};

// The highest release accepted from one feed: a value of InstalledState::highest_seen.
struct Seen {
  std::string version;
  std::uint64_t published_unix = 0;

  bool operator==(const Seen&) const = default;
};

// The whole content of "state.json". The empty record (every optional absent, both maps empty) is
// what a missing file reads as. Map keys are ordered by their UTF-8 bytes.
struct InstalledState {
  std::optional<std::string> current_version;
  std::optional<std::string> previous_version;
  std::optional<std::uint64_t> installed_at_unix;
  std::map<std::string, std::string> installed_sha256;
  std::map<std::string, Seen> highest_seen;
  std::optional<std::string> first_start_pending;
  std::optional<std::string> last_server;

  bool operator==(const InstalledState&) const = default;
};

// Reads `bytes` as one whole JSON document holding an R, in the object or the array form. Gives
// the record, or the reader's error text: what failed, then " at line L column C". White space
// may follow the document; nothing else may. Defined for the ten records above.
template <class R>
[[nodiscard]] Result<R> read_json_document(std::string_view bytes);

extern template Result<Manifest> read_json_document<Manifest>(std::string_view);
extern template Result<Asset> read_json_document<Asset>(std::string_view);
extern template Result<NewsItem> read_json_document<NewsItem>(std::string_view);
extern template Result<NewsCache> read_json_document<NewsCache>(std::string_view);
extern template Result<CachedNews> read_json_document<CachedNews>(std::string_view);
extern template Result<Envelope> read_json_document<Envelope>(std::string_view);
extern template Result<FilesJson> read_json_document<FilesJson>(std::string_view);
extern template Result<FileEntry> read_json_document<FileEntry>(std::string_view);
extern template Result<InstalledState> read_json_document<InstalledState>(std::string_view);
extern template Result<Seen> read_json_document<Seen>(std::string_view);

// The exact pretty JSON text the launcher writes: two blanks per level, members in field order,
// absent values as null, line feeds only, no line break after the final "}".
[[nodiscard]] std::string write_pretty_json(const InstalledState& state);
[[nodiscard]] std::string write_pretty_json(const NewsCache& cache);

// Deep copies; nothing is tested or normalised on the way.
[[nodiscard]] Manifest copy_manifest(const Manifest& manifest);
[[nodiscard]] Asset copy_asset(const Asset& asset);

// Each NewsItem as a CachedNews with the same date, text and link, in the same order.
[[nodiscard]] std::vector<CachedNews> cached_news_from_items(const std::vector<NewsItem>& items);

}  // namespace qlm
