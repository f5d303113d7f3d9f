#include "zo_launcher/records.h"

namespace qlm {

template <class R>
Result<R> read_json_document(std::string_view) {
  return fail("JSON reading is not available yet");
}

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

std::string write_pretty_json(const InstalledState&) { return {}; }
std::string write_pretty_json(const NewsCache&) { return {}; }

Manifest copy_manifest(const Manifest& manifest) { return manifest; }
Asset copy_asset(const Asset& asset) { return asset; }

std::vector<CachedNews> cached_news_from_items(const std::vector<NewsItem>& items) {
  std::vector<CachedNews> out;
  out.reserve(items.size());
  for (const NewsItem& item : items) out.push_back(CachedNews{item.date, item.text, item.link});
  return out;
}

}  // namespace qlm
