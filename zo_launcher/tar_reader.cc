/*
 * Decodes a gzip file member by member through GzipStream, buffers the decoded bytes in
 * TarGzReader::State, and parses 512-byte tar header blocks out of them. next() first skips
 * whatever data and padding the previous entry left unread, then reads header blocks, folding
 * long-name and pax blocks into the entry that follows. It records that entry's data size in
 * State, and read() hands out at most that many bytes. So calls go next(), any number of read()s,
 * then next() again, all sharing one position in the decoded stream.
 */
#include "zo_launcher/tar_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include "zo_launcher/files.h"

namespace qlm {
namespace {

// Tar's block size: each header is one block, and each entry's data is padded up to a whole number
// of blocks.
constexpr std::size_t kBlock = 512;
// Size of State's own buffer, filled by one gzip read at a time when the caller asks for little.
constexpr std::size_t kDecodedBuffer = 256 * 1024;
// Long names and pax headers are held in memory; no real one comes near this.
constexpr std::uint64_t kMaxHeaderData = 1'048'576;
// Reads at least this large are decoded straight into the caller's buffer.
constexpr std::size_t kDirectRead = 64 * 1024;

// Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
std::uint64_t padded(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// A numeric header field: octal text (leading blanks, ended by a blank or NUL), or base-256
// when the first byte has its high bit set. Nothing when the field is malformed or negative.
std::optional<std::uint64_t> parse_number(const unsigned char* field, std::size_t length) {
  // Base-256 form: the high bit marks it and the remaining bits and bytes are big-endian; a first
  // byte of 0xFF is the negative form and is refused.
  if ((field[0] & 0x80) != 0) {
    if (field[0] == 0xFF) return std::nullopt;  // negative
    std::uint64_t value = field[0] & 0x7F;
    for (std::size_t i = 1; i < length; ++i) {
      // Checked before each shift so that eight more bits never push the value past 64 bits.
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
      value = (value << 8) | field[i];
    }
    return value;
  }
  // Octal example: "0000644" then a blank gives 6*64 + 4*8 + 4 = 420; an empty or all-blank field
  // gives 0, not nothing.
  std::size_t i = 0;
  while (i < length && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  for (; i < length && field[i] != ' ' && field[i] != '\0'; ++i) {
    if (field[i] < '0' || field[i] > '7') return std::nullopt;
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
  }
  return value;
}

bool checksum_matches(const std::array<unsigned char, kBlock>& header) {
  auto stored = parse_number(header.data() + 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The checksum is taken with its own eight bytes counted as blanks, so that field always adds
    // 8 * 32 = 256.
    unsigned char byte = (i >= 148 && i < 156) ? ' ' : header[i];
    unsigned_sum += byte;
    signed_sum += static_cast<signed char>(byte);
  }
  // Some old writers summed signed bytes.
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

std::string field_text(const unsigned char* field, std::size_t length) {
  const char* text = reinterpret_cast<const char*>(field);
  // The text stops at the first NUL, or runs the whole field when a name fills it with no
  // terminator.
  return std::string(text, ::strnlen(text, length));
}

}  // namespace

// ---- The gzip stream

namespace {

class GzipStream {
 public:
  GzipStream(platform::InputFile file, std::size_t input_buffer)
      : file_(std::move(file)),
        input_size_(std::max<std::size_t>(input_buffer, 16)),
        input_(new unsigned char[input_size_]),
        inflater_(platform::make_inflater(platform::InflateFormat::Gzip)) {}

  // Decoded bytes; 0 at the end of the last gzip member.
  Result<std::size_t> read(void* out, std::size_t size) {
    // A step may consume input without producing output, so one call can take several fills before
    // it returns bytes, an error, or the end.
    while (!ended_) {
      if (inflater_->input_left() == 0 && !file_end_) {
        if (auto filled = fill(); !filled) return fail(std::move(filled.error()));
      }
      std::size_t left_before = inflater_->input_left();
      auto step = inflater_->inflate(out, size);
      if (!step) return fail(std::move(step.error()));
      // The next member is set up before returning, so the following read continues there; bytes
      // from the member's last step are still returned.
      if (step->ended) {
        if (auto next = start_next_member(); !next) return fail(std::move(next.error()));
        if (step->produced > 0) return step->produced;
        continue;
      }
      if (step->produced > 0) return step->produced;
      // No output, no input left and the file at its end: the data stops inside a member.
      if (inflater_->input_left() == 0 && file_end_) {
        return fail(std::string("gzip: unexpected end of data"));
      }
      // Keeps the loop from spinning when the decoder neither consumes nor produces.
      if (inflater_->input_left() == left_before && left_before > 0) {
        return fail(std::string("gzip: the decoder made no progress"));
      }
    }
    return std::size_t{0};
  }

 private:
  // Moves the input not yet decoded to the front and reads more behind it.
  Status fill() {
    std::size_t left = inflater_->input_left();
    // The decoder's input always runs from some offset up to filled_, so its unread part starts at
    // filled_ - left; with filled_ 100 and left 30, bytes 70..99 move to 0..29.
    std::memmove(input_.get(), input_.get() + (filled_ - left), left);
    filled_ = left;
    while (filled_ < input_size_ && !file_end_) {
      auto n = file_.read(input_.get() + filled_, input_size_ - filled_);
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) file_end_ = true;
      filled_ += *n;
      // Stops after the first read that returns data rather than waiting to fill the buffer; a
      // read of 0 marks the file's end.
      if (*n > 0) break;
    }
    inflater_->set_input(input_.get(), filled_);
    return {};
  }

  // After a member: another one follows when the next bytes start a gzip header; anything
  // else (nothing, zero padding) ends the stream.
  Status start_next_member() {
    if (inflater_->input_left() < 2 && !file_end_) {
      if (auto filled = fill(); !filled) return filled;
    }
    std::size_t left = inflater_->input_left();
    const unsigned char* next = input_.get() + (filled_ - left);
    // The two bytes 0x1F 0x8B begin a gzip header; if the leftover bytes do not start with them,
    // the stream ends.
    if (left < 2 || next[0] != 0x1F || next[1] != 0x8B) {
      ended_ = true;
      return {};
    }
    // The decoder is cleared for a fresh member and given back the leftover input, which starts at
    // the new header.
    inflater_->reset();
    inflater_->set_input(next, left);
    return {};
  }

  platform::InputFile file_;
  std::size_t input_size_;
  std::unique_ptr<unsigned char[]> input_;  // uninitialised: only filled bytes are read
  std::size_t filled_ = 0;  // bytes of input_ holding file data
  std::unique_ptr<platform::Inflater> inflater_;
  bool file_end_ = false;
  bool ended_ = false;
};

}  // namespace

// ---- The tar reader

struct TarGzReader::State {
  explicit State(GzipStream stream)
      : gzip(std::move(stream)), decoded(new unsigned char[kDecodedBuffer]) {}

  GzipStream gzip;
  std::unique_ptr<unsigned char[]> decoded;  // uninitialised: only decoded bytes are read
  // pos never exceeds len; pos == len means the buffer is empty and the next pull or skip refills
  // it.
  std::size_t pos = 0, len = 0;  // unread decoded bytes: decoded[pos, len)
  std::uint64_t entry_left = 0;  // data of the current entry not yet read
  std::uint64_t padding = 0;     // block padding after the current entry's data
  bool ended = false;

  // Up to `size` decoded bytes; 0 at the end of the stream.
  Result<std::size_t> pull(void* out, std::size_t size) {
    if (pos == len) {
      // With the buffer empty, a large request is decoded straight into out, saving a copy;
      // smaller ones refill decoded and copy from it.
      if (size >= kDirectRead) return gzip.read(out, size);
      auto n = gzip.read(decoded.get(), kDecodedBuffer);
      if (!n) return n;
      pos = 0;
      len = *n;
      if (len == 0) return std::size_t{0};
    }
    // Only bytes already buffered are copied, so pull may return less than size.
    std::size_t n = std::min(size, len - pos);
    std::memcpy(out, decoded.get() + pos, n);
    pos += n;
    return n;
  }

  // Fills `out` whole unless the stream ends first; gives the bytes read.
  Result<std::size_t> pull_all(void* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      auto n = pull(static_cast<unsigned char*>(out) + done, size - done);
      if (!n) return n;
      if (*n == 0) break;
      done += *n;
    }
    return done;
  }

  // Discards decoded bytes through the buffer; running out first is an error here, unlike
  // pull_all, which returns short.
  Status skip(std::uint64_t size) {
    while (size > 0) {
      if (pos == len) {
        auto n = gzip.read(decoded.get(), kDecodedBuffer);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) return fail(std::string("truncated tar archive"));
        pos = 0;
        len = *n;
      }
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, len - pos));
      pos += n;
      size -= n;
    }
    return {};
  }

  // The data of a long-name or extended header, padding skipped.
  Result<std::string> header_data(std::uint64_t size) {
    // Refused before allocating, so a damaged size field cannot request a huge string.
    if (size > kMaxHeaderData) return fail(std::string("extended header too large"));
    std::string data(static_cast<std::size_t>(size), '\0');
    auto n = pull_all(data.data(), data.size());
    if (!n) return fail(std::move(n.error()));
    if (*n < data.size()) return fail(std::string("truncated tar archive"));
    if (auto skipped = skip(padded(size) - size); !skipped) return fail(skipped.error());
    return data;
  }
};

namespace {

// The members of a pax extended header that matter here.
struct PaxHeader {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  bool sparse = false;
};

// Records "{length} {key}={value}\n", the length counting the whole record.
Status parse_pax(std::string_view data, PaxHeader& pax) {
  auto damaged = [] { return fail(std::string("damaged extended header")); };
  while (!data.empty()) {
    std::size_t length = 0, i = 0;
    // The check inside stops length from growing past the data, and so from overflowing.
    while (i < data.size() && data[i] >= '0' && data[i] <= '9') {
      if (length > data.size()) return damaged();
      length = length * 10 + static_cast<std::size_t>(data[i] - '0');
      ++i;
    }
    // A record needs digits, a blank, room for at least a newline after them, and must lie within
    // the data.
    if (i == 0 || i >= data.size() || data[i] != ' ' || length <= i + 1 || length > data.size()) {
      return damaged();
    }
    std::string_view record = data.substr(0, length);
    if (record.back() != '\n') return damaged();
    // Example "18 path=dir/a.txt\n": i is 2, and the body starts at 3 with 18 - 2 - 2 = 14 bytes,
    // "path=dir/a.txt", without the blank and the newline.
    std::string_view body = record.substr(i + 1, length - i - 2);
    std::size_t equals = body.find('=');
    if (equals == std::string_view::npos) return damaged();
    std::string_view key = body.substr(0, equals), value = body.substr(equals + 1);
    if (key == "path") {
      // An empty path clears one set by an earlier record, so the header's own name is used.
      pax.path = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      std::uint64_t size = 0;
      if (value.empty()) return damaged();
      for (char c : value) {
        // Rejects any non-digit, and any value where times ten plus a digit could pass 64 bits.
        if (c < '0' || c > '9' || size > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          return damaged();
        }
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
      }
      pax.size = size;
    } else if (key.starts_with("GNU.sparse.")) {
      pax.sparse = true;
    }
    // Unknown keys are passed over; a later record for the same key replaces an earlier one.
    data.remove_prefix(length);
  }
  return {};
}

}  // namespace

TarGzReader::TarGzReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is a complete type, as unique_ptr's deleter needs.
TarGzReader::TarGzReader(TarGzReader&&) noexcept = default;
TarGzReader& TarGzReader::operator=(TarGzReader&&) noexcept = default;
TarGzReader::~TarGzReader() = default;

Result<TarGzReader> TarGzReader::open(const std::filesystem::path& archive,
                                      std::size_t input_buffer) {
  auto file = platform::InputFile::open(archive);
  if (!file) return fail(std::move(file.error()));
  return TarGzReader(std::make_unique<State>(GzipStream(std::move(*file), input_buffer)));
}

Result<std::optional<TarEntry>> TarGzReader::next() {
  State& s = *state_;
  if (s.ended) return std::optional<TarEntry>();
  // The caller may have read none or only part of the previous entry; its remaining data and
  // padding are dropped here.
  if (auto skipped = s.skip(s.entry_left + s.padding); !skipped) return fail(skipped.error());
  s.entry_left = s.padding = 0;

  // Long-name and pax values live only for this call, so they apply to the one entry that follows
  // them.
  std::optional<std::string> long_name;
  PaxHeader pax;
  while (true) {
    std::array<unsigned char, kBlock> header{};
    auto got = s.pull_all(header.data(), header.size());
    if (!got) return fail(std::move(got.error()));
    // A short read of only zero bytes also ends the archive, since header starts all zero.
    if (*got == 0 || std::all_of(header.begin(), header.end(), [](auto b) { return b == 0; })) {
      s.ended = true;
      return std::optional<TarEntry>();
    }
    if (*got < kBlock) return fail(std::string("truncated tar archive"));
    if (!checksum_matches(header)) return fail(std::string("damaged tar header"));
    // The size field sits at offset 124, 12 bytes long; the type byte is at 156.
    auto size = parse_number(header.data() + 124, 12);
    if (!size) return fail(std::string("damaged tar header"));
    const char type = static_cast<char>(header[156]);

    // 'L' long name, 'K' long link name (read, then unused), 'x' pax header: each holds data for
    // the next header, so the loop reads on.
    if (type == 'L' || type == 'K' || type == 'x') {
      auto data = s.header_data(*size);
      if (!data) return fail(std::move(data.error()));
      if (type == 'L') long_name = data->substr(0, data->find('\0'));
      if (type == 'x') {
        if (auto parsed = parse_pax(*data, pax); !parsed) return fail(parsed.error());
      }
      continue;
    }
    // A global pax header's data and padding are skipped without being applied.
    if (type == 'g') {
      if (auto skipped = s.skip(padded(*size)); !skipped) return fail(skipped.error());
      continue;
    }

    TarEntry entry;
    // A pax path wins over a long name, and both win over the header's name field.
    if (pax.path) {
      entry.raw_name = *pax.path;
    } else if (long_name) {
      entry.raw_name = *long_name;
    } else {
      entry.raw_name = field_text(header.data(), 100);
      // Only the magic "ustar" followed by NUL brings in the prefix field at 345; GNU and v7
      // headers do not match, so those bytes never join the name.
      const bool posix = std::memcmp(header.data() + 257, "ustar\0", 6) == 0;
      std::string prefix = posix ? field_text(header.data() + 345, 155) : std::string();
      if (!prefix.empty()) entry.raw_name = prefix + "/" + entry.raw_name;
    }
    entry.name = utf8_lossy(entry.raw_name);
    entry.type_flag = type;
    // A malformed mode field gives 0, not an error.
    entry.mode = static_cast<std::uint32_t>(parse_number(header.data() + 100, 8).value_or(0));
    // A pax size replaces the header's size field.
    entry.size = pax.size.value_or(*size);
    if (type == '0' || type == '\0' || type == '7') {
      entry.type = TarEntryType::File;  // whatever its name: only type '5' is a folder
    } else if (type == '5') {
      entry.type = TarEntryType::Folder;
    } else {
      entry.type = TarEntryType::Other;
    }
    if (pax.sparse) entry.type = TarEntryType::Other;
    // Recorded so that read() stops at the entry's end and the next call of next() skips the rest
    // and the padding.
    s.entry_left = entry.size;
    s.padding = padded(entry.size) - entry.size;
    return std::optional<TarEntry>(std::move(entry));
  }
}

Result<std::size_t> TarGzReader::read(void* buffer, std::size_t size) {
  State& s = *state_;
  // Returns 0 once the entry is used up, without touching the stream, so reads never run into the
  // next header.
  if (s.entry_left == 0 || size == 0) return std::size_t{0};
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, s.entry_left));
  auto n = s.pull(buffer, size);
  if (!n) return n;
  // The stream ended inside the entry's data.
  if (*n == 0) return fail(std::string("truncated tar archive"));
  s.entry_left -= *n;
  return n;
}

}  // namespace qlm
