/*
 * Checks update file lists and the installed game folder against them. Each list path is
 * normalized, screened for device names, forbidden characters and escapes, and keyed by its
 * components joined with "/". An entry is refused when its key collides with another after Unicode
 * lower-casing, or when it is also another entry's folder. verify_installed_game fetches the list
 * by address and checksum. verify_game_folder then collects every file below the version folder,
 * refuses extra files and links, and hashes the listed entries on up to eight threads, reporting
 * the first failure in list order.
 */
#include "zo_launcher/files.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/listing.h"
#include "platform/sha256.h"
#include "zo_launcher/fetch.h"
#include "zo_launcher/manifest.h"
#include "zo_launcher/text.h"

namespace qlm {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kHashBufferBytes = 1'048'576;

// If every byte is below 0x80 the text is pure ASCII, which unicode_lower lower-cases without ICU.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---- The path rules

bool is_reserved_device_name(std::string_view component) {
  // Only the part before the first dot counts: "con.txt" and "Nul .log" are both reserved.
  std::string_view stem = component.substr(0, component.find('.'));
  // Trailing White_Space goes; the stem is UTF-8, so walk back over whole characters.
  std::size_t end = stem.size();
  // Each pass steps back over continuation bytes to a character's first byte. It removes that
  // character only if it decodes to exactly the remaining tail and is White_Space.
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(stem[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    auto cp = decode_utf8(stem, pos);
    if (!cp || pos != end || !is_unicode_white_space(*cp)) break;
    end = start;
  }
  // Upper-casing touches ASCII letters only; other characters stay as they are and never match.
  std::string upper(stem.substr(0, end));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // COM1 to COM9 and LPT1 to LPT9 are reserved; COM0 and COM10 pass.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

bool has_forbidden_character(std::string_view component) {
  std::size_t pos = 0;
  while (pos < component.size()) {
    auto cp = decode_utf8(component, pos);
    if (!cp) {
      ++pos;  // not a character at all; the rules only name characters
      continue;
    }
    if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return true;
    switch (*cp) {
      case '<': case '>': case '|': case '?': case '*': case '"':
        return true;
      default:
        break;
    }
  }
  return false;
}

// Whether one component may be kept; empty and "." components are handled by the caller.
bool component_is_safe(std::string_view component) {
  // ".." is refused outright, and a colon anywhere refuses the component, which also covers "C:".
  if (component == "..") return false;
  if (component.find(':') != std::string_view::npos) return false;
  // back() needs a non-empty component, which the caller ensures by skipping empty ones; a name
  // ending in a space or a dot is refused.
  if (component.back() == ' ' || component.back() == '.') return false;
  if (is_reserved_device_name(component)) return false;
  return !has_forbidden_character(component);
}

// ---- Lower-casing

std::u16string to_utf16(std::string_view text) {
  // UTF-8 text never has more UTF-16 units than bytes, so text.size() units always suffice; an
  // error gives an empty string.
  std::u16string out(text.size(), u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return out;
}

std::string to_utf8(const std::u16string& text) {
  // Three bytes per UTF-16 unit covers the worst case, because a surrogate pair of two units
  // becomes four bytes.
  std::string out(text.size() * 3, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return out;
}

}  // namespace


std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::u16string source = to_utf16(text);
  // 16 spare units cover most length changes. On an overflow the buffer is resized to the length
  // ICU reports and the call is tried once more.
  std::u16string lower(source.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name asks ICU for its root rules, which do not depend on a language.
    int32_t length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), source.data(),
                                  static_cast<int32_t>(source.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    lower.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    break;
  }
  return to_utf8(lower);
}

// Example: "a\./b//c" becomes a/b/c, and "./" gives no path; "/a", "a/../b" and "C:/x" are unsafe.
Result<std::optional<fs::path>> normalize_list_path(std::string_view text) {
  auto unsafe = [&] { return fail(fmt::format("unsafe path {}", text)); };
  std::string slashed(text);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // Checked after backslashes become slashes, so "\a" is refused as well.
  if (slashed.starts_with('/')) return unsafe();
  if (slashed.find('\0') != std::string::npos) return unsafe();
  fs::path result;
  bool kept = false;
  std::string_view rest = slashed;
  while (true) {
    std::size_t cut = rest.find('/');
    std::string_view component = rest.substr(0, cut);
    if (!component.empty() && component != ".") {
      if (!component_is_safe(component)) return unsafe();
      result /= fs::path(std::string(component));
      kept = true;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (!kept) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(result));
}

// Joins the path's components with "/" whatever the platform separator, converting each one with
// utf8_lossy.
std::string path_key(const fs::path& path) {
  std::string key;
  for (const fs::path& part : path) {
    if (!key.empty()) key.push_back('/');
    key += utf8_lossy(part.native());
  }
  return key;
}

Result<FileList> parse_file_list(std::string_view document, std::string_view client_exe) {
  if (document.size() > kMaxFileListBytes) {
    return fail(fmt::format("file list too large ({} bytes)", document.size()));
  }
  auto files = read_json_document<FilesJson>(document);
  if (!files) return fail(fmt::format("file list: {}", files.error()));

  FileList list;
  // One set of lower-case keys serves both the collision and the file-versus-folder test.
  std::unordered_set<std::string> lower_keys;
  lower_keys.reserve(files->files.size());
  for (FileEntry& entry : files->files) {
    auto normalized = normalize_list_path(entry.path);
    if (!normalized) return fail(std::move(normalized.error()));
    // A path made only of slashes and dots normalizes to nothing and is refused.
    if (!*normalized) return fail(std::string("empty path in file list"));
    const std::string& digest = entry.sha256;
    // Only lower-case hex passes, which matches the form hex_lower gives hash_file's digests.
    bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               });
    if (!hex) return fail(fmt::format("bad sha256 for {}", entry.path));
    std::string key = path_key(**normalized);
    // The comparison ignores case through Unicode lower-casing, so "Data/A.pak" and "data/a.pak"
    // collide.
    if (!lower_keys.insert(unicode_lower(key)).second) {
      return fail(fmt::format("duplicate or case-colliding path {}", entry.path));
    }
    list.emplace(std::move(key), std::move(entry));
  }

  // Every prefix that ends before a slash is looked up: for "a/b/c" that is "a" and "a/b". So a
  // list holding both "data" and "data/x.pak" fails.
  for (const auto& [key, entry] : list) {
    for (std::size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1)) {
      std::string_view prefix = std::string_view(key).substr(0, slash);
      if (lower_keys.contains(unicode_lower(prefix))) {
        return fail(fmt::format("{} is both a file and a folder", prefix));
      }
    }
  }

  if (!list.contains(client_exe)) return fail(fmt::format("the file list has no {}", client_exe));
  return list;
}

Result<FileList> fetch_file_list(platform::HttpClient& client, std::string_view url,
                                 std::string_view expected_sha256, std::string_view client_exe) {
  auto body = get_to_memory(client, url, kMaxFileListBytes);
  if (!body) return fail(std::move(body.error()));
  // The raw body is hashed before parsing, so a list that does not match its checksum is never
  // read as JSON.
  const std::string digest = hex_lower(platform::sha256(*body));
  if (digest != expected_sha256) {
    return fail(fmt::format("file list checksum mismatch: expected {}, got {}", expected_sha256,
                            digest));
  }
  return parse_file_list(*body, client_exe);
}

// ---- Verification

void append_hex_lower(std::span<const std::uint8_t> bytes, std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  text.reserve(text.size() + bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string text;
  append_hex_lower(bytes, text);
  return text;
}

Result<FileDigest> hash_file(const fs::path& path) {
  auto file = platform::InputFile::open(path);
  if (!file) return fail(std::move(file.error()));
  // Left uninitialised: a small file touches only the pages it fills.
  std::unique_ptr<char[]> buffer(new char[kHashBufferBytes]);
  platform::Sha256 hasher;
  FileDigest digest;
  while (true) {
    // Reads until a zero-byte read, counting the size alongside the digest.
    auto n = file->read(buffer.get(), kHashBufferBytes);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    hasher.update(buffer.get(), *n);
    digest.size += *n;
  }
  digest.sha256 = hex_lower(hasher.finish());
  return digest;
}

namespace {

Status collect_below(const fs::path& folder, const std::string& key_prefix,
                     std::vector<std::string>& found_keys) {
  auto listing = platform::FolderListing::open(folder);
  if (!listing) return fail(std::move(listing.error()));
  while (true) {
    auto entry = listing->next();
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) return {};
    const fs::path path = folder / (*entry)->name;
    // Keys are built from the listed names joined with "/", the same form path_key gives the list.
    std::string key = key_prefix + utf8_lossy((*entry)->name);
    switch ((*entry)->kind) {
      case platform::ListedKind::Link:
        // A link anywhere below the folder fails the whole collection.
        return fail(fmt::format("link in the game folder: {}", path.string()));
      case platform::ListedKind::Folder:
        if (auto below = collect_below(path, key + '/', found_keys); !below) return below;
        break;
      case platform::ListedKind::File:
        found_keys.push_back(std::move(key));
        break;
    }
  }
}

// The outcome of checking one list entry: nothing when it matches, else the error text.
std::optional<std::string> check_entry(const fs::path& folder, const std::string& key,
                                       const FileEntry& entry,
                                       const std::unordered_set<std::string_view>& found) {
  // A file is hashed only when the collection saw it on disk, so a missing file fails without
  // opening anything.
  if (!found.contains(key)) return fmt::format("missing file {}", key);
  auto digest = hash_file(folder / key);
  if (!digest) return fmt::format("{}: {}", key, digest.error());
  if (digest->size != entry.size || digest->sha256 != entry.sha256) {
    return fmt::format("{} differs from the file list", key);
  }
  return std::nullopt;
}

}  // namespace

Status collect_game_files(const fs::path& folder, const fs::path& root,
                          std::vector<std::string>& found_keys) {
  // When folder equals root the relative path is ".", so keys start with no prefix.
  fs::path relative = folder.lexically_relative(root);
  std::string prefix;
  if (!relative.empty() && relative != ".") prefix = path_key(relative) + '/';
  return collect_below(folder, prefix, found_keys);
}

Status verify_game_folder(const fs::path& folder, const FileList& list) {
  std::vector<std::string> found_keys;
  // Collection stops at the first link or listing error, before anything is hashed.
  if (auto collected = collect_game_files(folder, folder, found_keys); !collected) {
    return collected;
  }
  // The set views the strings of found_keys, which must stay alive and unchanged while the set is
  // used.
  std::unordered_set<std::string_view> found(found_keys.begin(), found_keys.end());
  // Files on disk that the list lacks fail before any hashing starts.
  for (const std::string& key : found_keys) {
    if (!list.contains(key)) return fail(fmt::format("unexpected file {}", key));
  }

  // The entries are hashed on several threads, each taking the next entry in key order. Once
  // an entry fails, no entry after it is started; every entry before it is finished, so the
  // first failure in key order is the one a single-threaded check would report.
  std::vector<const FileList::value_type*> entries;
  entries.reserve(list.size());
  for (const auto& item : list) entries.push_back(&item);
  const std::size_t count = entries.size();
  std::vector<std::optional<std::string>> failures(count);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{count};
  auto work = [&] {
    while (true) {
      std::size_t i = next.fetch_add(1);
      // Indices past the earliest failure seen so far are not started.
      if (i >= count || i > first_failure.load()) return;
      failures[i] = check_entry(folder, entries[i]->first, entries[i]->second, found);
      if (failures[i]) {
        std::size_t seen = first_failure.load();
        // Lowers first_failure to i unless another thread has already stored a smaller index; a
        // failed exchange reloads `seen` and tries again.
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  // hardware_concurrency may be 0, which starts no helper and leaves the calling thread to check
  // every entry. Otherwise at most eight threads run, and never more than there are entries.
  std::size_t helpers = std::min<std::size_t>({std::thread::hardware_concurrency(), 8, count});
  std::vector<std::jthread> threads;
  for (std::size_t t = 1; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the calling thread still does the rest
    }
  }
  work();
  threads.clear();  // joins

  // Threads running at once may record several failures; the lowest index is the one reported.
  for (const auto& failure : failures) {
    if (failure) return fail(*failure);
  }
  return {};
}

// The asset for `platform` must carry both a file list address and its checksum before anything is
// fetched.
Status verify_installed_game(const LauncherSettings& settings, platform::HttpClient& client,
                             const Manifest& manifest, std::string_view platform) {
  auto asset = asset_for_platform(manifest, platform);
  if (!asset) return fail(asset.error().text());
  if (!asset->files_url || !asset->files_sha256) {
    return fail(std::string("the manifest has no file list"));
  }
  auto list = fetch_file_list(client, *asset->files_url, *asset->files_sha256,
                              client_exe_name(platform));
  if (!list) return fail(std::move(list.error()));
  // The files are checked in the folder that version_dir gives for the manifest's version below
  // data_dir.
  return verify_game_folder(version_dir(settings.data_dir, manifest.version), *list);
}

}  // namespace qlm
