/*
 * Makes test archives and file lists in two ways. Real archivers run through run_program, and a
 * nonzero exit throws with the tool's error output. Crafted archives are built byte by byte
 * instead. tar_bytes writes ustar headers with their checksum, optional GNU long-name or pax
 * entries, and data padded to 512 bytes. zip_bytes writes each local header at once and collects
 * the central directory in a second buffer, appended at the end with optional Zip64 end records.
 * zlib supplies raw deflate, gzip and CRC-32, and gzip_of_zeros reuses one compressed piece so a
 * huge size costs little memory.
 */
#include "tests/support/archives.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/sha256.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace qlm::test {
namespace fs = std::filesystem;
namespace {

// Runs argv, in cwd when given, and throws with the program, exit code and captured error text
// when the exit code is not 0. On success it returns nothing.
void run_tool(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd = {}) {
  RunOptions options;
  options.cwd = cwd;
  RunResult result = run_program(argv, options);
  if (result.exit_code != 0) {
    throw std::runtime_error(fmt::format("{} failed ({}): {}", argv[0], result.exit_code,
                                         result.err));
  }
}

// ---- tar

constexpr std::size_t kBlock = 512;

// Copies at most `length` bytes and adds no terminator: a 100-byte name fills its field with no
// NUL. Shorter text ends in the NULs of the zero-filled header.
void put_text(std::string& header, std::size_t offset, std::size_t length, std::string_view text) {
  std::memcpy(header.data() + offset, text.data(), std::min(length, text.size()));
}

// Writes zero-padded octal in length-1 digits, leaving the last byte as the header's NUL. For
// example, mode 0644 in an 8-byte field gives "0000644". A 12-byte field holds 11 digits, so a
// size of 8^11 or more switches to base-256: 0x80 in the first byte and the value big-endian in
// the rest.
void put_octal(std::string& header, std::size_t offset, std::size_t length, std::uint64_t value) {
  std::string digits = fmt::format("{:0{}o}", value, length - 1);
  if (digits.size() > length - 1) {
    // Base-256 for values that do not fit in octal.
    header[offset] = static_cast<char>(0x80);
    for (std::size_t i = length - 1; i > 0; --i) {
      header[offset + i] = static_cast<char>(value & 0xFF);
      value >>= 8;
    }
    return;
  }
  put_text(header, offset, length, digits);
}

// Appends zeros up to the next multiple of 512, for example 324 for 700 bytes. When the length is
// already aligned, it appends nothing.
void pad(std::string& out) { out.append((kBlock - out.size() % kBlock) % kBlock, '\0'); }

// Uses a fixed uid and gid (1000), a fixed mtime and fixed owner names, so output depends only on
// the arguments.
std::string header_block(std::string_view name, char type, std::uint64_t size, std::uint32_t mode,
                         std::string_view link) {
  std::string header(kBlock, '\0');
  put_text(header, 0, 100, name);
  put_octal(header, 100, 8, mode);
  put_octal(header, 108, 8, 1000);
  put_octal(header, 116, 8, 1000);
  put_octal(header, 124, 12, size);
  put_octal(header, 136, 12, 1700000000);
  header[156] = type;
  put_text(header, 157, 100, link);
  std::memcpy(header.data() + 257, "ustar\0" "00", 8);
  put_text(header, 265, 32, "user");
  put_text(header, 297, 32, "group");
  // The checksum is summed with its own field counted as eight spaces. It is then written as six
  // octal digits followed by NUL and a space.
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  std::string checksum = fmt::format("{:06o}", sum);
  std::memcpy(header.data() + 148, checksum.data(), 6);
  header[154] = '\0';
  header[155] = ' ';
  return header;
}

// The leading length counts its own digits, so the loop searches for a fixed point. For "path" and
// "a" the body is 8, and 9 works at once. For a body of 99, 100 and 101 both give 102, so the
// search goes on to 102.
std::string pax_record(std::string_view key, std::string_view value) {
  std::size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return fmt::format("{} {}={}\n", length, key, value);
}

// Data follows the header unchanged and is then padded. Its length need not match the header's
// size field, which is how mismatched sizes are crafted.
void append_with_data(std::string& out, std::string header, std::string_view data) {
  out += header;
  out += data;
  pad(out);
}

// ---- zip

void le16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void le32(std::string& out, std::uint32_t value) {
  le16(out, value & 0xFFFF);
  le16(out, value >> 16);
}

// windowBits -15 gives raw deflate with no zlib header or trailer, as zip method 8 stores it. The
// deflateBound-sized buffer lets a single Z_FINISH call finish the stream.
std::string raw_deflate(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) { return hex_lower(platform::sha256(data)); }

void write_game_files(const fs::path& folder, const GameFiles& files) {
  fs::create_directories(folder);
  for (const auto& [key, content] : files) write_file(folder / key, content);
}

// Entries are written in the map's key order, with a comma before every entry except the first.
std::string file_list_json(const GameFiles& files) {
  std::string json = "{\"files\": [";
  bool first = true;
  for (const auto& [key, content] : files) {
    json += fmt::format("{}\n  {{\"path\": \"{}\", \"size\": {}, \"sha256\": \"{}\"}}",
                        first ? "" : ",", key, content.size(), sha256_hex(content));
    first = false;
  }
  return json + "\n]}\n";
}

FileList file_list_of(const GameFiles& files) {
  FileList list;
  for (const auto& [key, content] : files) {
    list[key] = FileEntry{key, content.size(), sha256_hex(content)};
  }
  return list;
}

void zip_folder(const fs::path& folder, const fs::path& out) {
  // zip runs inside the folder on ".", so names have no leading "./". The output path is made
  // absolute because the working directory changes.
  run_tool({"/usr/bin/zip", "-q", "-r", "-X", fs::absolute(out).string(), "."}, folder);
}

void tar_gz_folder(const fs::path& folder, const fs::path& out, TarTool tool) {
  std::string program = tool == TarTool::GnuTar ? "/usr/bin/tar" : "/usr/bin/bsdtar";
  run_tool({program, "-czf", fs::absolute(out).string(), "-C", folder.string(), "."});
}

void make_game_archive(const GameFiles& files, const fs::path& out,
                       const std::vector<std::string>& executables) {
  TempDir scratch;
  write_game_files(scratch.path(), files);
  for (const std::string& key : executables) {
    // Permissions are set after the files are written, so only the listed keys get mode 0755.
    fs::permissions(scratch.path() / key, static_cast<fs::perms>(0755));
  }
  if (out.string().ends_with(".zip")) {
    zip_folder(scratch.path(), out);
  } else {
    tar_gz_folder(scratch.path(), out);
  }
}

// A name over 100 bytes with Auto or Gnu is preceded by a "././@LongLink" 'L' entry holding the
// full name plus a NUL, and the header keeps the first 100 bytes. Pax, even for a short name, adds
// a path record and renames the header "PaxHeaders/" plus up to 80 bytes. All pax records go into
// one 'x' entry just before the item.
std::string tar_bytes(const std::vector<TarItem>& items, bool end_marker) {
  std::string out;
  for (const TarItem& item : items) {
    std::string name = item.name;
    const bool long_name = name.size() > 100;
    std::vector<std::pair<std::string, std::string>> pax = item.pax;
    if (long_name && item.long_name != TarItem::LongName::Pax) {
      append_with_data(out, header_block("././@LongLink", 'L', name.size() + 1, 0644, ""),
                       name + '\0');
      name = name.substr(0, 100);
    } else if (item.long_name == TarItem::LongName::Pax) {
      pax.emplace_back("path", name);
      name = "PaxHeaders/" + name.substr(0, 80);
    }
    if (!pax.empty()) {
      std::string records;
      for (const auto& [key, value] : pax) records += pax_record(key, value);
      append_with_data(out, header_block("PaxHeaders/entry", 'x', records.size(), 0644, ""),
                       records);
    }
    // The header's size is item.size when it is set, otherwise the content length. The data
    // written is always the content.
    std::uint64_t size = item.size.value_or(item.content.size());
    append_with_data(out, header_block(name, item.type, size, item.mode, item.link),
                     item.content);
  }
  // Without the two zero blocks, the stream ends straight after the last entry's padding.
  if (end_marker) out.append(2 * kBlock, '\0');
  return out;
}

std::string gzip_bytes(std::string_view data) {
  z_stream stream{};
  // windowBits 15+16 makes zlib write the gzip header and trailer. The extra 32 bytes make room
  // for them beyond deflateBound.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

namespace {

// Raw deflate data for `size` zero bytes that stands alone: it starts from an empty window and
// ends on a byte boundary (with the final block when `last`), so such pieces can be put one
// after another.
std::string deflated_zeros(std::size_t size, bool last) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  const std::string zeros(size, '\0');
  std::string out(deflateBound(&stream, size) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // Z_FULL_FLUSH ends on a byte boundary and resets the window, so the next piece never refers
  // back into this one. Z_FINISH sets the final-block bit. The function throws if any input is
  // left unconsumed.
  int rc = deflate(&stream, last ? Z_FINISH : Z_FULL_FLUSH);
  if (rc != (last ? Z_STREAM_END : Z_OK) || stream.avail_in != 0) {
    throw std::runtime_error("deflate");
  }
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string gzip_of_zeros(std::uint64_t size) {
  // One compressed MiB stands for every whole MiB; the trailer carries the CRC-32 and the length
  // of the whole.
  constexpr std::size_t kPiece = 1 << 20;
  const std::string piece = deflated_zeros(kPiece, false);
  const std::string zeros(kPiece, '\0');
  // The CRC of one zero piece is computed once and then combined per piece, instead of hashing
  // every byte of the whole.
  const uLong piece_crc = ::crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kPiece);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  uLong crc = ::crc32(0, nullptr, 0);
  // For example, 3 MiB plus 5 bytes gives 3 whole pieces, then a final 5-byte piece. When the size
  // is an exact multiple, the final piece is empty but still ends the stream.
  const std::uint64_t whole = size / kPiece;
  out.reserve(10 + whole * piece.size() + 64);
  for (std::uint64_t i = 0; i < whole; ++i) {
    out += piece;
    crc = ::crc32_combine64(crc, piece_crc, kPiece);
  }
  const std::size_t rest = static_cast<std::size_t>(size % kPiece);
  out += deflated_zeros(rest, true);
  crc = ::crc32_combine64(crc, ::crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), rest),
                          static_cast<z_off64_t>(rest));
  // The trailer is the CRC-32, then the length modulo 2^32, both little-endian. Shifting `size`
  // keeps only its low 32 bits.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(crc >> shift));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(size >> shift));
  return out;
}

void write_tar_gz(const fs::path& out, const std::vector<TarItem>& items, bool end_marker) {
  write_file(out, gzip_bytes(tar_bytes(items, end_marker)));
}

void le64(std::string& out, std::uint64_t value) {
  // Low half first, keeping the value little-endian.
  le32(out, static_cast<std::uint32_t>(value));
  le32(out, static_cast<std::uint32_t>(value >> 32));
}

std::string zip_bytes(const std::vector<ZipItem>& items, bool zip64) {
  std::string out, directory;
  for (const ZipItem& item : items) {
    // The CRC and the uncompressed size come from the content unless the item overrides them. The
    // compressed size is always the length of the bytes actually written.
    const std::uint32_t crc = item.crc32.value_or(static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(item.content.data()),
                static_cast<uInt>(item.content.size()))));
    // Setting a method disables compression whatever its value, so the content is stored exactly
    // as given under that method number.
    const bool deflate = item.deflate && !item.method;
    const std::string data = deflate ? raw_deflate(item.content) : item.content;
    const std::uint32_t size = item.size.value_or(static_cast<std::uint32_t>(item.content.size()));
    // The offset is taken before the local header is written, so the central record points at that
    // header.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint16_t method = item.method.value_or(deflate ? 8 : 0);
    // Local header.
    le32(out, 0x04034b50);
    le16(out, 20);
    le16(out, item.flags);
    le16(out, method);
    le16(out, 0);       // time
    le16(out, 0x5821);  // date
    le32(out, crc);
    le32(out, static_cast<std::uint32_t>(data.size()));
    le32(out, size);
    le16(out, static_cast<std::uint32_t>(item.name.size()));
    le16(out, 0);
    out += item.name;
    out += data;
    // Central directory record.
    le32(directory, 0x02014b50);
    le16(directory, item.made_by);
    le16(directory, 20);
    le16(directory, item.flags);
    le16(directory, method);
    le16(directory, 0);
    le16(directory, 0x5821);
    le32(directory, crc);
    // With zip64, the 32-bit fields are all ones and the real values go into a 24-byte extra field
    // with ID 1. It holds the uncompressed size, the compressed size and the offset, in that
    // order. The extra length of 28 includes the field's own 4-byte header.
    le32(directory, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(data.size()));
    le32(directory, zip64 ? 0xFFFFFFFF : size);
    le16(directory, static_cast<std::uint32_t>(item.name.size()));
    le16(directory, zip64 ? 28 : 0);  // extra
    le16(directory, 0);  // comment
    le16(directory, 0);  // disk
    le16(directory, 0);  // internal attributes
    le32(directory, item.external_attributes);
    le32(directory, zip64 ? 0xFFFFFFFF : offset);
    directory += item.name;
    if (zip64) {
      le16(directory, 0x0001);
      le16(directory, 24);
      le64(directory, size);
      le64(directory, data.size());
      le64(directory, offset);
    }
  }
  const std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  // The Zip64 end record's size field, 44, counts the bytes after that field. A locator follows,
  // pointing at record_offset and giving 1 disk in total.
  if (zip64) {
    const std::uint64_t record_offset = out.size();
    le32(out, 0x06064b50);
    le64(out, 44);
    le16(out, 45);
    le16(out, 45);
    le32(out, 0);
    le32(out, 0);
    le64(out, items.size());
    le64(out, items.size());
    le64(out, directory.size());
    le64(out, directory_offset);
    le32(out, 0x07064b50);
    le32(out, 0);
    le64(out, record_offset);
    le32(out, 1);
  }
  // In the classic end record, zip64 sets the counts, directory size and offset to all ones, so
  // readers take them from the Zip64 record instead.
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(items.size()));
  le16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(items.size()));
  le32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
  le32(out, zip64 ? 0xFFFFFFFF : directory_offset);
  le16(out, 0);
  return out;
}

void write_zip(const fs::path& out, const std::vector<ZipItem>& items, bool zip64) {
  write_file(out, zip_bytes(items, zip64));
}

}  // namespace qlm::test
