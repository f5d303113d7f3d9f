// Game archives for tests: made by the real tools (zip, GNU tar, bsdtar) from files on disk, or
// crafted entry by entry (any name bytes, any tar type, wrong sizes or checksums) for the
// hostile cases no tool writes. Also the file list that describes a set of files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_launcher/files.h"

namespace qlm::test {

// Files of a game version: key ('/'-separated relative path) -> content.
using GameFiles = std::map<std::string, std::string>;

// Writes the files below `folder` (parents created).
void write_game_files(const std::filesystem::path& folder, const GameFiles& files);

// The file-list document for the files, entries in key order (64 lowercase hex digits each).
[[nodiscard]] std::string file_list_json(const GameFiles& files);
// The FileList for the files, built directly (no JSON reading involved).
[[nodiscard]] FileList file_list_of(const GameFiles& files);

// Lowercase hexadecimal SHA-256 of bytes.
[[nodiscard]] std::string sha256_hex(std::string_view data);

// ---- Archives from the real tools. Each throws std::runtime_error when the tool fails.

// `zip -q -r -X` of a folder's content, run inside it (names without a leading "./").
void zip_folder(const std::filesystem::path& folder, const std::filesystem::path& out);
// `tar -czf` (GNU tar, names "./x") or `bsdtar -czf` of a folder's content.
enum class TarTool { GnuTar, BsdTar };
void tar_gz_folder(const std::filesystem::path& folder, const std::filesystem::path& out,
                   TarTool tool = TarTool::GnuTar);
// Writes `files` to a scratch folder and archives them with the real tool for the address's
// kind: ".zip" with zip, anything else as tar.gz with GNU tar. Files whose key is in
// `executables` get mode 0755.
void make_game_archive(const GameFiles& files, const std::filesystem::path& out,
                       const std::vector<std::string>& executables = {});

// ---- Crafted archives

// One header (and data) of a crafted tar stream.
struct TarItem {
  std::string name;                   // raw bytes
  char type = '0';
  std::string content;                // the data blocks after the header
  std::optional<std::uint64_t> size;  // the header's size when it must differ from content
  std::uint32_t mode = 0644;
  std::string link;                   // link target for '1' and '2'
  enum class LongName { Auto, Gnu, Pax } long_name = LongName::Auto;  // Auto: GNU past 100
  std::vector<std::pair<std::string, std::string>> pax;  // extra pax records for this entry
};

// The tar stream: headers, data padded to 512-byte blocks, then two zero blocks unless
// `end_marker` is false.
[[nodiscard]] std::string tar_bytes(const std::vector<TarItem>& items, bool end_marker = true);
// gzip-compressed bytes (one member).
[[nodiscard]] std::string gzip_bytes(std::string_view data);

// One gzip member holding `size` zero bytes: about a thousandth of `size` (a bomb for tests of
// bodies that a client might unpack).
[[nodiscard]] std::string gzip_of_zeros(std::uint64_t size);
void write_tar_gz(const std::filesystem::path& out, const std::vector<TarItem>& items,
                  bool end_marker = true);

// One entry of a crafted zip archive.
struct ZipItem {
  std::string name;  // raw bytes, stored as they are in both headers
  std::string content;
  bool deflate = true;
  std::uint16_t made_by = (3 << 8) | 30;  // Unix, zip 3.0
  std::uint32_t external_attributes = 0100644u << 16;
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> crc32;  // a CRC-32 to store in place of the right one
  std::optional<std::uint32_t> size;   // an uncompressed size to store in place of the right one
  std::optional<std::uint16_t> method;  // a method to store; the content is then stored as it is
};
// With `zip64`, every directory record keeps its sizes and offset in a Zip64 extra field and the
// archive ends with the Zip64 end records.
[[nodiscard]] std::string zip_bytes(const std::vector<ZipItem>& items, bool zip64 = false);
void write_zip(const std::filesystem::path& out, const std::vector<ZipItem>& items,
               bool zip64 = false);

// Unix external attributes of a zip entry with the given mode (type bits included).
[[nodiscard]] constexpr std::uint32_t unix_attributes(std::uint32_t mode) { return mode << 16; }

}  // namespace qlm::test
