// Staging of a launcher update: the download of the launcher asset and, for an archive, the
// extraction of the one executable it may hold (a gzip-compressed tar, read here entry by entry).
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/inflate.h"
#include "zo_launcher/fetch.h"
#include "zo_launcher/files.h"
#include "zo_launcher/manifest.h"
#include "zo_launcher/self_update.h"

namespace qlm {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kGzipInputBuffer = 32'768;
constexpr std::size_t kCopyBuffer = 65'536;
constexpr std::size_t kTarBlock = 512;
// Longest GNU long name or pax header block read into memory.
constexpr std::uint64_t kTarMetaLimit = 1'048'576;

std::unexpected<std::string> errno_failure() {
  return fail(platform::system_error_text(errno != 0 ? errno : EIO));
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void remove_tree_quietly(const fs::path& path) { (void)platform::remove_tree(path); }

// An open C file, closed when the object goes away.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

Result<FileHandle> open_file(const fs::path& path, const char* mode) {
  errno = 0;
  FileHandle file(std::fopen(path.c_str(), mode));
  if (!file) return errno_failure();
  return file;
}

bool is_archive_url(std::string_view url) {
  std::string lower(url);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.ends_with(".tar.gz") || lower.ends_with(".tgz");
}

// The decoded bytes of the first gzip member of a file, read through a 32 KiB input buffer.
class GzipStream {
 public:
  explicit GzipStream(FileHandle file)
      : file_(std::move(file)), inflater_(platform::make_inflater(platform::InflateFormat::Gzip)),
        input_(kGzipInputBuffer) {}

  // Up to `size` decoded bytes; 0 only at the end of the member.
  Result<std::size_t> read(char* out, std::size_t size) {
    while (!ended_ && size > 0) {
      if (inflater_->input_left() == 0) {
        errno = 0;
        std::size_t n = std::fread(input_.data(), 1, input_.size(), file_.get());
        if (n == 0) {
          if (std::ferror(file_.get())) return errno_failure();
          return fail(std::string("gzip: unexpected end of file"));
        }
        inflater_->set_input(input_.data(), n);
      }
      auto step = inflater_->inflate(out, size);
      if (!step) return fail(step.error());
      ended_ = step->ended;
      if (step->produced > 0) return step->produced;
    }
    return std::size_t{0};
  }

 private:
  FileHandle file_;
  std::unique_ptr<platform::Inflater> inflater_;
  std::vector<char> input_;
  bool ended_ = false;
};

// One member of a tar stream as the reader reports it.
struct TarEntry {
  std::string path;  // bytes: a GNU long name, else a pax "path", else the header's name
  char type = '0';
  std::uint64_t size = 0;
};

// A tar reader over a byte stream. Long names (GNU 'L'/'K') and pax extended headers ('x') are
// applied to the member they describe and not reported themselves; the archive ends at the
// first all-zero header block or at the end of the stream on a block boundary.
class TarReader {
 public:
  explicit TarReader(GzipStream& stream) : stream_(stream) {}

  // The next member, or nothing at the end of the archive. Skips what is left of the previous.
  Result<std::optional<TarEntry>> next() {
    std::optional<std::string> long_name;
    std::optional<std::string> pax;
    bool pending = false;
    for (;;) {
      if (auto skipped = skip_rest(); !skipped) return fail(skipped.error());
      std::array<unsigned char, kTarBlock> header{};
      auto got = read_full(reinterpret_cast<char*>(header.data()), header.size());
      if (!got) return fail(got.error());
      bool zero = std::all_of(header.begin(), header.end(), [](unsigned char b) { return b == 0; });
      if (*got == 0 || (*got == kTarBlock && zero)) {
        if (pending) return fail(std::string("members found describing a future member but no future member found"));
        return std::optional<TarEntry>();
      }
      if (*got < kTarBlock) return fail(std::string("failed to read entire block"));
      auto entry = parse_header(header, pax);
      if (!entry) return fail(entry.error());
      remaining_ = entry->size;
      padding_ = (kTarBlock - entry->size % kTarBlock) % kTarBlock;

      bool recognized = std::memcmp(&header[257], "ustar\0" "00", 8) == 0 ||
                        std::memcmp(&header[257], "ustar  \0", 8) == 0;
      char type = entry->type;
      if (recognized && (type == 'L' || type == 'K' || type == 'x')) {
        auto data = read_meta(*entry);
        if (!data) return fail(data.error());
        // A long link name ('K') is consumed; nothing here uses link targets.
        if (type != 'K') {
          std::optional<std::string>& slot = type == 'x' ? pax : long_name;
          if (slot) {
            return fail(std::string(type == 'x' ? "two pax extensions entries describing the same member"
                                                : "two long name entries describing the same member"));
          }
          slot = std::move(*data);
        }
        pending = true;
        continue;
      }
      if (long_name) {
        std::string name = std::move(*long_name);
        if (!name.empty() && name.back() == '\0') name.pop_back();
        entry->path = std::move(name);
      } else if (pax) {
        if (auto path = pax_value(*pax, "path")) entry->path = *path;
      }
      return std::optional<TarEntry>(std::move(*entry));
    }
  }

  // Up to `size` bytes of the current member's data; 0 at its end.
  Result<std::size_t> read_data(char* out, std::size_t size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
    if (want == 0) return std::size_t{0};
    auto got = read_full(out, want);
    if (!got) return fail(got.error());
    if (*got < want) return fail(std::string("unexpected end of file in archive member"));
    remaining_ -= *got;
    return *got;
  }

 private:
  static std::string field_text(const unsigned char* field, std::size_t size) {
    const auto* begin = reinterpret_cast<const char*>(field);
    return std::string(begin, strnlen(begin, size));
  }

  // A numeric header field: octal text (blanks and NULs around it), or base-256 when the
  // high bit of its first byte is set.
  static Result<std::uint64_t> number(const unsigned char* field, std::size_t size,
                                      std::string_view what) {
    if (field[0] & 0x80) {
      std::uint64_t value = 0;
      std::size_t skip = size == 8 ? 1 : size - 8;
      if (size == 8) value = field[0] ^ 0x80;
      for (std::size_t i = skip; i < size; ++i) value = (value << 8) | field[i];
      return value;
    }
    std::string text = field_text(field, size);
    std::size_t begin = text.find_first_not_of(" \t\n\r\v\f");
    std::size_t end = text.find_last_not_of(" \t\n\r\v\f");
    std::string digits = begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
    if (digits.empty() || digits.size() > 22 || digits.find_first_not_of("01234567") != std::string::npos) {
      return fail(fmt::format("numeric field was not a number: {} when getting {}", text, what));
    }
    std::uint64_t value = 0;
    for (char c : digits) {
      if (value >> 61) return fail(fmt::format("numeric field was not a number: {} when getting {}", text, what));
      value = value * 8 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  }

  Result<TarEntry> parse_header(const std::array<unsigned char, kTarBlock>& h,
                                const std::optional<std::string>& pax) {
    auto checksum = number(&h[148], 8, "checksum");
    if (!checksum) return fail(checksum.error());
    std::uint64_t sum = 8 * 32;
    for (std::size_t i = 0; i < kTarBlock; ++i) {
      if (i < 148 || i >= 156) sum += h[i];
    }
    if (sum != *checksum) return fail(std::string("archive header checksum mismatch"));
    TarEntry entry;
    entry.type = static_cast<char>(h[156]);
    std::string name = field_text(&h[0], 100);
    if (std::memcmp(&h[257], "ustar\0" "00", 8) == 0) {
      std::string prefix = field_text(&h[345], 155);
      entry.path = prefix.empty() ? name : prefix + "/" + name;
    } else {
      entry.path = name;
    }
    auto size = number(&h[124], 12, "size");
    if (!size) return fail(size.error());
    entry.size = *size;
    if (entry.size == 0 && pax) {
      if (auto text = pax_value(*pax, "size")) {
        if (auto value = decimal(*text)) entry.size = *value;
      }
    }
    return entry;
  }

  // The data of a long-name or pax member, read whole.
  Result<std::string> read_meta(const TarEntry& entry) {
    if (entry.size > kTarMetaLimit) return fail(fmt::format("extended header of {} bytes is too large", entry.size));
    std::string data(static_cast<std::size_t>(entry.size), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
      auto got = read_data(data.data() + done, data.size() - done);
      if (!got) return fail(got.error());
      done += *got;
    }
    return data;
  }

  // A decimal number of at most 19 digits; nothing for anything else.
  static std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  }

  // The value of the first well-formed record "LEN key=value\n" with this key.
  static std::optional<std::string> pax_value(std::string_view records, std::string_view key) {
    while (!records.empty()) {
      std::size_t blank = records.find(' ');
      if (blank == std::string_view::npos) return std::nullopt;
      auto length = decimal(records.substr(0, blank));
      if (!length || *length <= blank + 1 || *length > records.size()) return std::nullopt;
      std::string_view record = records.substr(blank + 1, *length - blank - 1);
      records.remove_prefix(*length);
      if (record.empty() || record.back() != '\n') return std::nullopt;
      record.remove_suffix(1);
      std::size_t equals = record.find('=');
      if (equals == std::string_view::npos) return std::nullopt;
      if (record.substr(0, equals) == key) return std::string(record.substr(equals + 1));
    }
    return std::nullopt;
  }

  Result<std::size_t> read_full(char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      auto got = stream_.read(out + done, size - done);
      if (!got) return fail(got.error());
      if (*got == 0) break;
      done += *got;
    }
    return done;
  }

  Status skip_rest() {
    std::uint64_t left = remaining_ + padding_;
    remaining_ = 0;
    padding_ = 0;
    char scratch[4096];
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof scratch));
      auto got = read_full(scratch, want);
      if (!got) return fail(got.error());
      if (*got < want) return fail(std::string("unexpected end of file in archive"));
      left -= *got;
    }
    return {};
  }

  GzipStream& stream_;
  std::uint64_t remaining_ = 0;
  std::uint64_t padding_ = 0;
};

// Copies the current member into `target` (created or truncated), at most `limit` bytes.
Status extract_member(TarReader& tar, const fs::path& target, std::uint64_t limit) {
  auto out = open_file(target, "wb");
  if (!out) return fail(out.error());
  std::vector<char> buffer(kCopyBuffer);
  std::uint64_t copied = 0;
  std::uint64_t allowance = limit + 1;
  while (allowance > 0) {
    auto got = tar.read_data(buffer.data(),
                             static_cast<std::size_t>(std::min<std::uint64_t>(allowance, buffer.size())));
    if (!got) return fail(got.error());
    if (*got == 0) break;
    allowance -= *got;
    copied += *got;
    errno = 0;
    if (std::fwrite(buffer.data(), 1, *got, out->get()) != *got) return errno_failure();
  }
  if (copied > limit) return fail(std::string("launcher binary too large"));
  // The file is renamed into the installed path's place later: its bytes go to disk first.
  errno = 0;
  if (std::fflush(out->get()) != 0 || ::fsync(::fileno(out->get())) != 0) return errno_failure();
  errno = 0;
  if (std::fclose(out->release()) != 0) return errno_failure();
  return {};
}

// Takes the executable named `exe_name` from the top level of the archive at `download` and
// leaves it as `staged`.
Status extract_launcher(const fs::path& download, const fs::path& folder, const fs::path& staged,
                        const std::string& exe_name, std::uint64_t limit) {
  auto file = open_file(download, "rb");
  if (!file) return fail(file.error());
  GzipStream gzip(std::move(*file));
  TarReader tar(gzip);
  const fs::path extracted = folder / exe_name;
  bool found = false;
  for (;;) {
    auto entry = tar.next();
    if (!entry) return fail(entry.error());
    if (!*entry) break;
    std::string name = utf8_lossy((*entry)->path);
    auto normalized = normalize_list_path(name);
    if (!normalized) return fail(normalized.error());
    if (!*normalized) continue;
    char type = (*entry)->type;
    if (type == '5' || type == 'g' || type == 'x') continue;
    if (type != '0' && type != '\0' && type != '7') return fail(fmt::format("unsupported entry {}", name));
    if (path_key(**normalized) != exe_name) continue;
    if (auto copied = extract_member(tar, extracted, limit); !copied) return copied;
    found = true;
  }
  if (!found) return fail(fmt::format("the launcher archive has no {}", exe_name));
  std::error_code error;
  fs::rename(extracted, staged, error);
  if (error) return fail(platform::system_error_text(error.value()));
  (void)platform::sync_folder(staged.parent_path());
  return {};
}

// Steps from the download on; the caller removes what they leave behind.
Status download_and_stage(platform::HttpClient& http_client, const Asset& asset, const fs::path& exe,
                          const fs::path& download, const fs::path& staged, std::uint64_t limit) {
  if (auto downloaded = download_to_file(http_client, asset.url, download, asset.size, asset.sha256,
                                         [](const DownloadProgress&) {});
      !downloaded) {
    return downloaded;
  }
  std::error_code error;
  if (is_archive_url(asset.url)) {
    const fs::path folder = with_suffix(staged, ".staging");
    remove_tree_quietly(folder);
    fs::create_directories(folder, error);
    if (error) return fail(platform::system_error_text(error.value()));
    auto extracted = extract_launcher(download, folder, staged,
                                      utf8_lossy(exe.filename().native()), limit);
    remove_tree_quietly(folder);
    if (!extracted) return extracted;
  } else {
    // The download is on disk already (download_to_file flushes it).
    fs::rename(download, staged, error);
    if (error) return fail(platform::system_error_text(error.value()));
    (void)platform::sync_folder(staged.parent_path());
  }
  // The staged launcher is started by the swap, so it must be executable.
  fs::permissions(staged, fs::perms(0755), error);
  if (error) return fail(platform::system_error_text(error.value()));
  return {};
}

}  // namespace

Result<fs::path> stage_launcher_update(platform::HttpClient& http_client, const Manifest& manifest,
                                       std::string_view platform, const fs::path& exe,
                                       const StagingLimits& limits) {
  auto asset = asset_for_platform(manifest, platform);
  if (!asset) return fail(asset.error().text());
  if (asset->size > limits.download) return fail(std::string("launcher download too large"));
  const fs::path staged = with_suffix(exe, ".new");
  const fs::path download = with_suffix(exe, ".download");
  remove_quietly(staged);
  auto result = download_and_stage(http_client, *asset, exe, download, staged, limits.binary);
  remove_quietly(download);
  if (!result) {
    remove_quietly(staged);
    return fail(result.error());
  }
  return staged;
}

}  // namespace qlm
