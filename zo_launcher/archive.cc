/*
 * Unpacks a zip or tar.gz archive into a confined staging folder, writing only regular files that
 * the file list names. extract_archive creates the staging folder and opens the format's reader
 * and the confined folder. The per-format loop then normalises each entry name, skips names that
 * normalise to nothing and folder entries, refuses links and unlisted names, and passes the
 * entry's bytes through a TarData or ZipData adapter to write_entry. One CopyBuffer serves every
 * entry of an extraction. The first failure ends the run and leaves the files written so far.
 */
#include "zo_launcher/archive.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "platform/folders.h"
#include "zo_launcher/tar_reader.h"
#include "zo_launcher/zip_reader.h"

namespace qlm {
namespace fs = std::filesystem;
namespace {

// 1 MiB: the copy chunk size for each entry and the buffer size given to TarGzReader.
constexpr std::size_t kBufferBytes = 1'048'576;

// One buffer for every entry of an extraction, left uninitialised.
class CopyBuffer {
 public:
  // new char[] without () leaves the bytes uninitialised, which is fine because each read
  // overwrites what is later written.
  CopyBuffer() : data_(new char[kBufferBytes]) {}
  [[nodiscard]] char* data() { return data_.get(); }
  [[nodiscard]] static constexpr std::size_t size() { return kBufferBytes; }

 private:
  std::unique_ptr<char[]> data_;
};

Status write_entry(EntryData& data, platform::ConfinedFolder& staging, const fs::path& relative,
                   bool executable, std::uint64_t listed_size, std::string_view name,
                   CopyBuffer& buffer) {
  auto file = staging.create_file(relative, executable);
  if (!file) return fail(std::move(file.error()));
  // One byte more than listed is enough to tell that an entry is too large.
  const std::uint64_t limit = listed_size == std::numeric_limits<std::uint64_t>::max()
                                  ? listed_size
                                  : listed_size + 1;
  std::uint64_t copied = 0;
  while (copied < limit) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - copied));
    auto n = data.read(buffer.data(), want);
    if (!n) return fail(fmt::format("extracting {}: {}", name, n.error()));
    // A read of 0 ends the entry. A file shorter than listed is not detected here.
    if (*n == 0) break;
    if (auto written = file->write(buffer.data(), *n); !written) {
      return fail(fmt::format("extracting {}: {}", name, written.error()));
    }
    copied += *n;
  }
  // On this failure the file stays behind holding listed_size + 1 bytes.
  if (copied > listed_size) return fail(fmt::format("{} is larger than the file list says", name));
  if (auto closed = file->close(); !closed) {
    return fail(fmt::format("extracting {}: {}", name, closed.error()));
  }
  return {};
}

// Both adapters read from whatever entry the reader is positioned on, so an adapter is only
// meaningful until the loop moves the reader to the next entry.
class TarData final : public EntryData {
 public:
  explicit TarData(TarGzReader& reader) : reader_(reader) {}
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    return reader_.read(buffer, size);
  }

 private:
  TarGzReader& reader_;
};

class ZipData final : public EntryData {
 public:
  explicit ZipData(ZipReader& reader) : reader_(reader) {}
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    return reader_.read(buffer, size);
  }

 private:
  ZipReader& reader_;
};

// The list entry for an entry's normalised path, compared exactly.
const FileEntry* listed_entry(const FileList& list, const fs::path& relative) {
  auto it = list.find(path_key(relative));
  return it == list.end() ? nullptr : &it->second;
}

Status extract_tar_gz(TarGzReader& reader, platform::ConfinedFolder& staging,
                      const FileList& list) {
  CopyBuffer buffer;
  while (true) {
    auto entry = reader.next();
    if (!entry) return fail(fmt::format("archive: {}", entry.error()));
    // An empty optional from next() means the end of the archive; an error is prefixed with
    // "archive: ".
    if (!*entry) return {};
    const std::string& name = (*entry)->name;
    auto relative = normalize_list_path(name);
    if (!relative) return fail(std::move(relative.error()));
    // A name that normalises to no path is skipped without writing anything, while an unsafe name
    // fails.
    if (!*relative) continue;
    if ((*entry)->type == TarEntryType::Folder) continue;
    if ((*entry)->type != TarEntryType::File) {
      return fail(fmt::format("unsupported entry (links are not allowed): {}", name));
    }
    const FileEntry* listed = listed_entry(list, **relative);
    if (listed == nullptr) return fail(fmt::format("unexpected file {}", name));
    TarData data(reader);
    // Any of the owner, group or other execute bits (octal 0111) makes the file executable.
    const bool executable = ((*entry)->mode & 0111) != 0;
    if (auto written = write_entry(data, staging, **relative, executable, listed->size, name,
                                   buffer);
        !written) {
      return written;
    }
  }
}

Status extract_zip(ZipReader& reader, platform::ConfinedFolder& staging, const FileList& list) {
  CopyBuffer buffer;
  for (std::uint64_t index = 0; index < reader.entry_count(); ++index) {
    auto entry = reader.open_entry(index);
    if (!entry) return fail(fmt::format("archive: {}", entry.error()));
    // The zip's raw name bytes are converted to text before the same path rules apply.
    const std::string name = zip_name_text(entry->raw_name);
    auto relative = normalize_list_path(name);
    if (!relative) return fail(std::move(relative.error()));
    if (!*relative) continue;
    // The link check comes before the trailing-separator check, so a link whose name ends in '/'
    // still fails.
    if (entry->is_symlink()) return fail(fmt::format("links are not allowed: {}", name));
    // A name ending in '/' or '\\' is a folder entry and is skipped; folders appear when files
    // below them are created.
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    const FileEntry* listed = listed_entry(list, **relative);
    if (listed == nullptr) return fail(fmt::format("unexpected file {}", name));
    ZipData data(reader);
    if (auto written = write_entry(data, staging, **relative, entry->is_executable(),
                                   listed->size, name, buffer);
        !written) {
      return written;
    }
  }
  return {};
}

}  // namespace

Result<ArchiveKind> archive_kind_from_url(std::string_view url) {
  // Everything from the first '?' or '#' is cut off, then only A to Z are lowered. For example,
  // "Game.TGZ?v=2" becomes "game.tgz" and gives TarGz.
  std::string path(url.substr(0, url.find_first_of("?#")));
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (path.ends_with(".zip")) return ArchiveKind::Zip;
  if (path.ends_with(".tar.gz") || path.ends_with(".tgz")) return ArchiveKind::TarGz;
  return fail(fmt::format("unknown archive type: {}", url));
}

Status write_archive_entry(EntryData& data, platform::ConfinedFolder& staging,
                           const fs::path& relative, bool executable, std::uint64_t listed_size,
                           std::string_view name) {
  // A single-entry write gets its own buffer, since no extraction loop is sharing one.
  CopyBuffer buffer;
  return write_entry(data, staging, relative, executable, listed_size, name, buffer);
}

Status extract_archive(const fs::path& archive, ArchiveKind kind, const fs::path& staging,
                       const FileList& list) {
  // The staging folder must exist before ConfinedFolder::open is called on it.
  if (auto created = platform::create_folders(staging); !created) {
    return fail(fmt::format("{}: {}", staging.string(), created.error()));
  }
  if (kind == ArchiveKind::TarGz) {
    auto reader = TarGzReader::open(archive, kBufferBytes);
    if (!reader) return fail(std::move(reader.error()));
    auto folder = platform::ConfinedFolder::open(staging);
    if (!folder) return fail(std::move(folder.error()));
    return extract_tar_gz(*reader, *folder, list);
  }
  // The zip path opens the input file and the folder before ZipReader takes ownership of the file,
  // whereas the tar path lets TarGzReader open the archive itself.
  auto file = platform::InputFile::open(archive);
  if (!file) return fail(std::move(file.error()));
  auto folder = platform::ConfinedFolder::open(staging);
  if (!folder) return fail(std::move(folder.error()));
  auto reader = ZipReader::open(std::move(*file));
  if (!reader) return fail(fmt::format("archive: {}", reader.error()));
  return extract_zip(*reader, *folder, list);
}

}  // namespace qlm
