/*
 * Reads a zip archive from a random-access file, one entry at a time. open finds the end of
 * central directory record, following the Zip64 locator when a field holds all ones, and loads the
 * whole central directory into memory. open_entry walks its records strictly in index order and
 * reads each local header to find where the data starts. read streams the open entry, either as
 * stored bytes or through a raw inflater, keeping a running CRC-32 and byte count. The first call
 * with no further output checks both against the directory before returning 0.
 */
#include "zo_launcher/zip_reader.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "platform/inflate.h"
#include "zo_launcher/text.h"

namespace qlm {
namespace {

// Input buffer size for deflated entries; the buffer is allocated on first use and reused for
// later entries.
constexpr std::size_t kInputBuffer = 1'048'576;
// Fixed lengths of the end record, Zip64 locator, Zip64 end record, central directory record and
// local header, before their variable-length parts.
constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kZip64Locator = 20;
constexpr std::size_t kZip64EndRecord = 56;
constexpr std::size_t kDirectoryRecord = 46;
constexpr std::size_t kLocalHeader = 30;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

// Code page 437, bytes 0x80 to 0xFF; the lower half is ASCII.
constexpr std::array<char16_t, 128> kCodePage437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Zip fields are little-endian; assembling them byte by byte works on any host and at any
// alignment.
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Writes only one- to three-byte forms; every input here is an ASCII byte or a char16_t table
// value, both below 0x10000.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::unexpected<std::string> damaged(std::string_view what) { return fail(std::string(what)); }

}  // namespace

// The upper 16 bits of external_attributes are read as a mode only when the upper byte of made_by
// is nonzero; with a zero upper byte (MS-DOS in the zip format) both this and is_executable give
// false.
bool ZipEntry::is_symlink() const {
  return external_attributes != 0 && (made_by >> 8) != 0 &&
         ((external_attributes >> 16) & 0xA000) == 0xA000;
}

bool ZipEntry::is_executable() const {
  // Example: a mode of 0755 in the upper half has execute bits and gives true, while 0644 gives
  // false.
  return (made_by >> 8) != 0 && ((external_attributes >> 16) & 0111) != 0;
}

std::string zip_name_text(std::string_view raw_name) {
  // Names that are valid UTF-8 are kept unchanged; otherwise every byte is read as code page 437,
  // high bytes through the table.
  if (is_valid_utf8(raw_name)) return std::string(raw_name);
  std::string text;
  // Only an estimate: each high byte grows to two or three bytes.
  text.reserve(raw_name.size() * 2);
  for (char c : raw_name) {
    auto byte = static_cast<unsigned char>(c);
    append_utf8(byte < 0x80 ? byte : kCodePage437[byte - 0x80], text);
  }
  return text;
}

struct ZipReader::State {
  explicit State(platform::InputFile f) : file(std::move(f)) {}

  platform::InputFile file;
  std::uint64_t file_size = 0;
  std::uint64_t count = 0;
  std::vector<unsigned char> directory;
  std::size_t cursor = 0;  // the next record in `directory`
  // The only index open_entry accepts next; it advances together with cursor once a record has
  // been parsed.
  std::uint64_t next_index = 0;

  // The entry opened last.
  bool entry_open = false;
  ZipEntry entry;
  // Where the entry's data starts in the file: after the local header and that header's own name
  // and extra field.
  std::uint64_t data_offset = 0;
  // compressed_read counts input bytes taken from the file, produced counts output bytes handed to
  // the caller, and crc is the running CRC-32 of that output.
  std::uint64_t compressed_read = 0;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  bool stream_ended = false;
  // stream_ended is set when the inflater reports the end of the deflate stream; finished is set
  // once finish has run, after which read gives 0.
  bool finished = false;
  std::unique_ptr<platform::Inflater> inflater;
  std::unique_ptr<unsigned char[]> input;  // uninitialised: only bytes read are used

  // A read shorter than requested counts as a damaged archive, reported with the text what; an I/O
  // error keeps its own text.
  Status read_exact(void* out, std::size_t size, std::uint64_t offset, std::string_view what) {
    auto n = file.read_at(out, size, offset);
    if (!n) return fail(std::move(n.error()));
    if (*n < size) return damaged(what);
    return {};
  }

  Status read_end_records();
  Status parse_zip64_extra(std::string_view extra, ZipEntry& e) const;
  Result<std::size_t> read_stored(void* buffer, std::size_t size);
  Result<std::size_t> read_deflated(void* buffer, std::size_t size);
  Result<std::size_t> finish();
};

Status ZipReader::State::read_end_records() {
  constexpr std::string_view kNoEnd = "not a zip archive (no end of central directory record)";
  if (file_size < kEndRecord) return damaged(kNoEnd);
  // The end record is 22 bytes plus a comment of at most 0xFFFF bytes, so it must lie in this
  // tail; a 100-byte file gives a 100-byte tail at offset 0.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndRecord + 0xFFFF));
  const std::uint64_t tail_offset = file_size - tail_size;
  std::vector<unsigned char> tail(tail_size);
  if (auto read = read_exact(tail.data(), tail.size(), tail_offset, kNoEnd); !read) return read;

  // The last end record whose comment fits in the file.
  std::optional<std::size_t> found;
  // Scans from the last position where 22 bytes fit down to 0, so p starts at 78 for a 100-byte
  // tail; a match whose comment would run past the file's end is skipped.
  for (std::size_t p = tail_size - kEndRecord + 1; p-- > 0;) {
    if (le32(&tail[p]) == kEndSignature && p + kEndRecord + le16(&tail[p + 20]) <= tail_size) {
      found = p;
      break;
    }
  }
  if (!found) return damaged(kNoEnd);
  const unsigned char* end = &tail[*found];
  const std::uint64_t end_offset = tail_offset + *found;
  std::uint32_t disk = le16(end + 4), directory_disk = le16(end + 6);
  count = le16(end + 10);
  std::uint64_t directory_size = le32(end + 12), directory_offset = le32(end + 16);
  // The directory must end no later than the record that follows it; in the Zip64 case this limit
  // moves back to the Zip64 end record.
  std::uint64_t directory_limit = end_offset;

  // All-ones values mean the real values are in the Zip64 end record, which is found through the
  // locator placed just before the end record.
  if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
    constexpr std::string_view kBadZip64 = "damaged zip64 end of central directory record";
    if (end_offset < kZip64Locator) return damaged(kBadZip64);
    std::array<unsigned char, kZip64Locator> locator{};
    if (auto read = read_exact(locator.data(), locator.size(), end_offset - kZip64Locator,
                               kBadZip64);
        !read) {
      return read;
    }
    if (le32(locator.data()) != kZip64LocatorSignature) return damaged(kBadZip64);
    std::uint64_t record_offset = le64(locator.data() + 8);
    std::array<unsigned char, kZip64EndRecord> record{};
    // The Zip64 end record must start no later than the locator.
    if (record_offset > end_offset - kZip64Locator) return damaged(kBadZip64);
    if (auto read = read_exact(record.data(), record.size(), record_offset, kBadZip64); !read) {
      return read;
    }
    if (le32(record.data()) != kZip64EndSignature) return damaged(kBadZip64);
    disk = le32(record.data() + 16);
    directory_disk = le32(record.data() + 20);
    count = le64(record.data() + 32);
    directory_size = le64(record.data() + 40);
    directory_offset = le64(record.data() + 48);
    directory_limit = record_offset;
  }
  // Archives spread over several disks are refused.
  if (disk != 0 || directory_disk != 0) return damaged("split zip archives are not supported");
  // Written as a subtraction so that a huge size cannot wrap: with limit 1000, offset 900 and size
  // 200, the check fails because 200 > 100.
  if (directory_offset > directory_limit || directory_size > directory_limit - directory_offset) {
    return damaged("damaged zip archive (the central directory lies outside the file)");
  }
  // The whole central directory is read at once; open_entry parses it from memory without further
  // reads.
  directory.resize(static_cast<std::size_t>(directory_size));
  return read_exact(directory.data(), directory.size(), directory_offset,
                    "damaged zip archive (truncated central directory)");
}

// Sizes and offset that do not fit in 32 bits come from the Zip64 extra field, in this order.
Status ZipReader::State::parse_zip64_extra(std::string_view extra, ZipEntry& e) const {
  // Only fields that hold all ones in the directory record appear in the Zip64 block, in the order
  // size, compressed size, offset; if only the offset is all ones, it is the block's first 8
  // bytes.
  const bool need_size = e.size == 0xFFFFFFFF;
  const bool need_compressed = e.compressed_size == 0xFFFFFFFF;
  const bool need_offset = e.local_header_offset == 0xFFFFFFFF;
  if (!need_size && !need_compressed && !need_offset) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    std::uint16_t id = le16(p + pos), length = le16(p + pos + 2);
    pos += 4;
    // A block that runs past the extra data ends the walk, which then reports damage.
    if (pos + length > extra.size()) break;
    // Header ID 0x0001 is the Zip64 extended information block; other blocks are skipped by their
    // length.
    if (id == 0x0001) {
      std::size_t field = pos, field_end = pos + length;
      auto take = [&](std::uint64_t& value) {
        if (field + 8 > field_end) return false;
        value = le64(p + field);
        field += 8;
        return true;
      };
      // A Zip64 block too short for a needed value is damage, and no further blocks are searched.
      if ((need_size && !take(e.size)) || (need_compressed && !take(e.compressed_size)) ||
          (need_offset && !take(e.local_header_offset))) {
        break;
      }
      return {};
    }
    pos += length;
  }
  return damaged("damaged zip64 extra field");
}

// These are defined here, where State is a complete type, as std::unique_ptr<State> requires for
// destruction.
ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

// Fails, giving no reader, when the file size cannot be read or the end records are missing or
// damaged.
Result<ZipReader> ZipReader::open(platform::InputFile file) {
  auto state = std::make_unique<State>(std::move(file));
  auto size = state->file.size();
  if (!size) return fail(std::move(size.error()));
  state->file_size = *size;
  if (auto read = state->read_end_records(); !read) return fail(read.error());
  return ZipReader(std::move(state));
}

std::uint64_t ZipReader::entry_count() const { return state_->count; }

Result<ZipEntry> ZipReader::open_entry(std::uint64_t index) {
  State& s = *state_;
  // cursor only moves forward, so reopening an index or skipping one fails.
  if (index != s.next_index) return damaged("zip entries must be opened in order");
  // Cleared first so that a failed open leaves nothing for read to stream.
  s.entry_open = false;
  constexpr std::string_view kBadRecord = "damaged zip archive (bad central directory record)";
  // cursor never passes the directory's end, so this subtraction cannot wrap.
  if (s.directory.size() - s.cursor < kDirectoryRecord) return damaged(kBadRecord);
  const unsigned char* p = s.directory.data() + s.cursor;
  if (le32(p) != kDirectorySignature) return damaged(kBadRecord);
  ZipEntry e;
  e.made_by = le16(p + 4);
  e.flags = le16(p + 8);
  e.method = le16(p + 10);
  e.crc32 = le32(p + 16);
  e.compressed_size = le32(p + 20);
  e.size = le32(p + 24);
  const std::size_t name_length = le16(p + 28), extra_length = le16(p + 30);
  const std::size_t comment_length = le16(p + 32);
  e.external_attributes = le32(p + 38);
  e.local_header_offset = le32(p + 42);
  // The name, extra field and comment follow the fixed 46 bytes, and the whole record must lie
  // within the directory.
  const std::size_t record = kDirectoryRecord + name_length + extra_length + comment_length;
  if (s.directory.size() - s.cursor < record) return damaged(kBadRecord);
  const char* text = reinterpret_cast<const char*>(p);
  e.raw_name.assign(text + kDirectoryRecord, name_length);
  if (auto extra = s.parse_zip64_extra(
          std::string_view(text + kDirectoryRecord + name_length, extra_length), e);
      !extra) {
    return fail(extra.error());
  }
  // Advances before the local header is read, so after a bad local header the next call must ask
  // for the following index.
  s.cursor += record;
  ++s.next_index;

  constexpr std::string_view kBadLocal = "damaged zip archive (bad local file header)";
  std::array<unsigned char, kLocalHeader> local{};
  if (e.local_header_offset > s.file_size) return damaged(kBadLocal);
  if (auto read = s.read_exact(local.data(), local.size(), e.local_header_offset, kBadLocal);
      !read) {
    return fail(read.error());
  }
  if (le32(local.data()) != kLocalSignature) return damaged(kBadLocal);
  // Uses the name and extra lengths from the local header, not those from the directory record.
  s.data_offset = e.local_header_offset + kLocalHeader + le16(local.data() + 26) +
                  le16(local.data() + 28);
  s.entry = e;
  s.entry_open = true;
  s.compressed_read = 0;
  s.produced = 0;
  s.crc = 0;
  s.stream_ended = false;
  s.finished = false;
  if (e.method == 8) {
    // One raw-deflate inflater is created on first need and reused; reset and empty input drop
    // whatever the previous entry left.
    if (!s.inflater) s.inflater = platform::make_inflater(platform::InflateFormat::Raw);
    s.inflater->reset();
    s.inflater->set_input(nullptr, 0);
  }
  return e;
}

Result<std::size_t> ZipReader::read(void* buffer, std::size_t size) {
  State& s = *state_;
  // Apart from these cases, read returns 0 only through finish at the real end of the entry.
  if (!s.entry_open || s.finished || size == 0) return std::size_t{0};
  // Bit 0 of the general purpose flags marks an encrypted entry.
  if ((s.entry.flags & 0x0001) != 0) return damaged("encrypted entries are not supported");
  // Method 0 is stored and 8 is deflate; any other method is reported by its number.
  switch (s.entry.method) {
    case 0:
      return s.read_stored(buffer, size);
    case 8:
      return s.read_deflated(buffer, size);
    default:
      return fail(fmt::format("unsupported compression method {}", s.entry.method));
  }
}

Result<std::size_t> ZipReader::State::read_stored(void* buffer, std::size_t size) {
  // Only compressed_size limits a stored read, and finish compares the output with size: 10 bytes
  // read in 4-byte calls give 4, 4, 2, then 0 from finish.
  std::uint64_t left = entry.compressed_size - compressed_read;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
  if (n == 0) return finish();
  if (auto read = read_exact(buffer, n, data_offset + compressed_read, "truncated zip entry");
      !read) {
    return fail(read.error());
  }
  compressed_read += n;
  produced += n;
  crc = platform::crc32(crc, buffer, n);
  return n;
}

Result<std::size_t> ZipReader::State::read_deflated(void* buffer, std::size_t size) {
  while (!stream_ended) {
    // Refills only after the inflater has used all its input, in chunks of up to 1 MiB and never
    // past the entry's compressed size.
    if (inflater->input_left() == 0 && compressed_read < entry.compressed_size) {
      if (!input) input.reset(new unsigned char[kInputBuffer]);
      std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(kInputBuffer, entry.compressed_size - compressed_read));
      if (auto read = read_exact(input.get(), n, data_offset + compressed_read,
                                 "truncated zip entry");
          !read) {
        return fail(read.error());
      }
      compressed_read += n;
      inflater->set_input(input.get(), n);
    }
    std::size_t left_before = inflater->input_left();
    auto step = inflater->inflate(buffer, size);
    if (!step) return fail(std::move(step.error()));
    stream_ended = step->ended;
    // Returns as soon as any output exists; the end of the entry is then checked on the following
    // call.
    if (step->produced > 0) {
      produced += step->produced;
      crc = platform::crc32(crc, buffer, step->produced);
      return step->produced;
    }
    if (stream_ended) break;
    // No input left, no compressed bytes left and no end of stream means the deflate data was cut
    // short.
    if (inflater->input_left() == 0 && compressed_read == entry.compressed_size) {
      return damaged("truncated deflate data");
    }
    // Stops a loop that would otherwise repeat forever when the decoder neither produces output
    // nor consumes input.
    if (left_before > 0 && inflater->input_left() == left_before) {
      return damaged("the deflate decoder made no progress");
    }
  }
  return finish();
}

Result<std::size_t> ZipReader::State::finish() {
  // Set before the checks, so after a mismatch error later reads return 0 instead of repeating the
  // error.
  finished = true;
  if (crc != entry.crc32) {
    return fail(fmt::format("CRC-32 mismatch: 0x{:08x} should be 0x{:08x}", crc, entry.crc32));
  }
  // Checked after the CRC, so when both are wrong the CRC message is the one reported.
  if (produced != entry.size) {
    return fail(fmt::format("size mismatch: {} bytes where the directory says {}", produced,
                            entry.size));
  }
  return std::size_t{0};
}

}  // namespace qlm
