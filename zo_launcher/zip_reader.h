// A reader of zip archives that works from the central directory: entries are visited in
// directory order, their names are the stored bytes, and each entry's data is checked against
// the directory's CRC-32 and size when its end is reached. Stored and deflated entries are
// read (Zip64 included); other methods, encrypted entries and split archives are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "zo_launcher/result.h"

namespace qlm {

struct ZipEntry {
  std::string raw_name;  // the name bytes as the central directory stores them
  std::uint16_t made_by = 0;  // "version made by": the creating system in its high byte
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;

  // Marked as a symbolic link: external attributes set, not made on MS-DOS, and the Unix mode
  // in their upper 16 bits has both bits of the link type 0xA000.
  [[nodiscard]] bool is_symlink() const;
  // The Unix mode in the upper 16 bits of the external attributes has an execute bit.
  [[nodiscard]] bool is_executable() const;
};

// The name as text: the bytes when they are valid UTF-8, otherwise each byte as its code page
// 437 character. The zip format's UTF-8 flag plays no part.
[[nodiscard]] std::string zip_name_text(std::string_view raw_name);

class ZipReader {
 public:
  // Reads the end records and the central directory of an open file. Error: the reader's text.
  [[nodiscard]] static Result<ZipReader> open(platform::InputFile file);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // The number of entries the directory announces.
  [[nodiscard]] std::uint64_t entry_count() const;

  // Opens entry `index`; entries are opened in order, each index once, from 0 up. Error: the
  // reader's text (a damaged directory record or local header).
  [[nodiscard]] Result<ZipEntry> open_entry(std::uint64_t index);

  // Reads the data of the entry opened last: up to `size` bytes, 0 at its end. At the end, the
  // CRC-32 and the size are checked against the directory. Error: the reader's text.
  [[nodiscard]] Result<std::size_t> read(void* buffer, std::size_t size);

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qlm
