#include "zo_launcher/install.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>

#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "zo_launcher/text.h"

namespace qlm {
namespace fs = std::filesystem;
namespace {

// A name as text: invalid UTF-8 sequences become U+FFFD.
std::string name_text(std::string_view raw) {
  std::string text;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t start = pos;
    if (decode_utf8(raw, pos)) {
      text.append(raw.substr(start, pos - start));
    } else {
      text.append("\xEF\xBF\xBD");
      pos = start + 1;
    }
  }
  return text;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "game.lock"'s process id: Unicode white space around it, an optional '+', decimal digits, no
// overflow of 32 bits.
std::optional<std::uint32_t> parse_lock_id(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole content of a small file, or nothing when it cannot be read (a folder included).
std::optional<std::string> read_small_file(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string content;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return content;
}

}  // namespace

TempPaths::~TempPaths() {
  if (!armed) return;
  for (const fs::path& path : paths) (void)platform::remove_tree(path);
}

bool is_game_running(const LauncherSettings& settings) {
  fs::path lock = game_lock_path(settings.data_dir);
  std::optional<std::string> text = read_small_file(lock);
  if (!text || !is_valid_utf8(*text)) return false;
  std::optional<std::uint32_t> pid = parse_lock_id(*text);
  if (pid && platform::process_is_running(*pid)) return true;
  (void)platform::remove_tree(lock);
  return false;
}

void write_game_lock(const LauncherSettings& settings, std::uint32_t pid) {
  std::ofstream out(game_lock_path(settings.data_dir), std::ios::binary | std::ios::trunc);
  out << pid;
}

std::vector<std::string> prune_folder(const fs::path& folder, const std::vector<std::string>& keep) {
  std::vector<std::string> removed;
  auto names = platform::list_folder(folder);
  if (!names) return removed;
  for (const std::string& raw : *names) {
    std::string name = name_text(raw);
    bool kept = false;
    for (const std::string& k : keep) kept = kept || k == name;
    if (kept) continue;
    if (platform::remove_tree(folder / raw)) removed.push_back(std::move(name));
  }
  return removed;
}

void recover_interrupted_install(const LauncherSettings& settings) {
  (void)platform::remove_tree(downloads_dir(settings.data_dir));
  fs::path game = game_dir(settings.data_dir);
  auto names = platform::list_folder(game);
  if (!names) return;
  constexpr std::string_view kStaging = ".staging";
  constexpr std::string_view kReplaced = ".replaced";
  bool renamed = false;
  for (const std::string& raw : *names) {
    // The endings are ASCII, so judging the raw name judges its text; the raw bytes keep the
    // path right for a name that is not valid UTF-8.
    fs::path entry = game / raw;
    if (ends_with(raw, kStaging)) {
      if (platform::entry_kind(entry) == platform::EntryKind::Folder) {
        (void)platform::remove_tree(entry);
      }
    } else if (ends_with(raw, kReplaced)) {
      fs::path version = game / raw.substr(0, raw.size() - kReplaced.size());
      if (platform::entry_kind(version) == platform::EntryKind::Missing) {
        renamed = platform::rename_path(entry, version).has_value() || renamed;
      } else if (platform::entry_kind(entry) == platform::EntryKind::Folder) {
        (void)platform::remove_tree(entry);
      }
    }
  }
  if (renamed) (void)platform::sync_folder(game);
}

}  // namespace qlm
