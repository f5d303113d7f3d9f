// Archive extraction: unpacks a downloaded game archive (zip, or tar inside gzip) into a
// staging folder, writing only regular files that the version's file list names, none larger
// than listed. Links, devices and every other special entry are refused; folder entries are not
// written (a folder appears when a file below it is written).
//
// Whatever an archive holds, nothing is written outside the staging folder: every name goes
// through the path rules of the file list, and files are created below the staging folder
// without following any link. After a failure, the files written so far stay; the caller removes
// the staging folder. Digests are not computed here: the folder verification that follows
// catches a file that is shorter than listed or holds other bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/file_io.h"
#include "zo_launcher/files.h"
#include "zo_launcher/result.h"

namespace qlm {

enum class ArchiveKind { Zip, TarGz };

// The kind from an address: ".zip", else ".tar.gz" or ".tgz", at the end of the part before
// any '?' or '#', ASCII letters compared without case. Error: "unknown archive type: {url}".
[[nodiscard]] Result<ArchiveKind> archive_kind_from_url(std::string_view url);

// The data of one archive entry, read in order.
class EntryData {
 public:
  virtual ~EntryData() = default;
  // Up to `size` bytes; 0 at the end of the entry. Error: the reader's text.
  [[nodiscard]] virtual Result<std::size_t> read(void* buffer, std::size_t size) = 0;
};

// Unpacks `archive` into `staging` (created with its parents when missing); files already there
// are replaced when an entry names them, nothing else is touched. Errors, the first one ends it:
// "{staging}: {system's error text}", the system's error text alone (the archive cannot be
// opened), "archive: {reader's text}", "unsafe path {name}", "unsupported entry (links are not
// allowed): {name}" (tar), "links are not allowed: {name}" (zip), "unexpected file {name}",
// and those of write_archive_entry.
[[nodiscard]] Status extract_archive(const std::filesystem::path& archive, ArchiveKind kind,
                                     const std::filesystem::path& staging, const FileList& list);

// Writes one entry to `relative` below `staging` (a normalised list path), mode 0755 when
// `executable` else 0644, reading at most `listed_size` + 1 bytes from `data`. Errors:
// "{folder}: {system's error text}" and "{file}: {system's error text}" (creation),
// "extracting {name}: {text}" (a read, including a zip CRC-32 mismatch, or a write failed),
// "{name} is larger than the file list says" (the file then holds listed size + 1 bytes).
// The file is closed, not flushed to disk.
[[nodiscard]] Status write_archive_entry(EntryData& data, platform::ConfinedFolder& staging,
                                         const std::filesystem::path& relative, bool executable,
                                         std::uint64_t listed_size, std::string_view name);

}  // namespace qlm
