// File lists and the verification of game folders.
//
// A file list names every file of a game version with its size and SHA-256 digest. It is read
// into a FileList, whose keys follow the path rules that also judge archive entry names: a key
// is a relative path of plain names joined by '/', safe to create below a version folder on
// every system the game ships for. A game folder is correct when it holds exactly the files of
// its list, with their sizes and digests, and no link of any kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "zo_launcher/text.h"
#include "zo_launcher/records.h"
#include "zo_launcher/result.h"
#include "zo_launcher/settings.h"

namespace qlm {

// The largest file list accepted, in bytes (inclusive).
inline constexpr std::size_t kMaxFileListBytes = 4'194'304;

// A validated file list: key -> the entry exactly as read (its path as the list wrote it),
// keys in ascending order of their UTF-8 bytes. Every key came from a path that
// normalize_list_path accepted; no two keys are equal after full Unicode lower-casing; no key,
// lower-cased, is the lower-cased folder prefix of another; the client executable's name is a
// key; every sha256 is 64 lowercase hexadecimal digits.
using FileList = std::map<std::string, FileEntry, std::less<>>;

// Reads and checks a file-list document. `client_exe` is client_exe_name of the platform.
[[nodiscard]] Result<FileList> parse_file_list(std::string_view document,
                                               std::string_view client_exe);

// Downloads a file list (at most kMaxFileListBytes, held in memory only), checks that its
// SHA-256 in lowercase hex equals `expected_sha256` exactly, and reads it. Errors: those of
// get_to_memory unchanged, "file list checksum mismatch: expected {}, got {}", those of
// parse_file_list. Nothing is written or logged.
[[nodiscard]] Result<FileList> fetch_file_list(platform::HttpClient& client, std::string_view url,
                                               std::string_view expected_sha256,
                                               std::string_view client_exe);

// The path rules: the relative path of `text`'s plain names ('/' and '\' both separate them),
// or nothing when every part was empty or ".". Error: "unsafe path {text}".
[[nodiscard]] Result<std::optional<std::filesystem::path>> normalize_list_path(
    std::string_view text);

// The key of a relative path: its names as text (each invalid UTF-8 sequence as U+FFFD),
// joined by '/'.
[[nodiscard]] std::string path_key(const std::filesystem::path& path);

// The full Unicode lower-case form of UTF-8 text (root locale: one character may become
// several, a final capital sigma becomes a final sigma; not case folding).
[[nodiscard]] std::string unicode_lower(std::string_view text);


// ---- Verification

// The size and lowercase hexadecimal SHA-256 of a file's content.
struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;

  bool operator==(const FileDigest&) const = default;
};

// Each byte as two lowercase hexadecimal digits, high digit first.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);
void append_hex_lower(std::span<const std::uint8_t> bytes, std::string& text);

// Reads a file through one 1 MiB buffer. Error: the system's error text alone.
[[nodiscard]] Result<FileDigest> hash_file(const std::filesystem::path& path);

// Walks `folder` depth first and appends the key (relative to `root`) of every file under it.
// Errors: "{folder}: {system's error text}" when a folder cannot be listed, the system's error
// text alone when the next entry cannot be read, "link in the game folder: {path}" for a
// symbolic link or a mount point anywhere below `root`.
[[nodiscard]] Status collect_game_files(const std::filesystem::path& folder,
                                        const std::filesystem::path& root,
                                        std::vector<std::string>& found_keys);

// Whether `folder` holds exactly the files of `list` with their sizes and digests. The first
// difference is the error: an unexpected file before anything else, then the entries in key
// order ("missing file {key}", "{key}: {system's error text}", "{key} differs from the file
// list"). Files are hashed on several threads; the result is the one a check in key order
// gives. Nothing is written.
[[nodiscard]] Status verify_game_folder(const std::filesystem::path& folder, const FileList& list);

// Checks the installed folder of `manifest`'s version (version_dir in settings.data_dir) against
// the file list that the manifest's download for `platform` names. Errors: "no download for {}",
// "the manifest has no file list", those of fetch_file_list and verify_game_folder.
[[nodiscard]] Status verify_installed_game(const LauncherSettings& settings,
                                           platform::HttpClient& client, const Manifest& manifest,
                                           std::string_view platform);

}  // namespace qlm
