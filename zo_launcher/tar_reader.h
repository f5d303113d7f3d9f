// A streaming reader of tar archives inside gzip (.tar.gz), for the game archive and the
// launcher's own update archive.
//
// The gzip stream is decoded piece by piece (ISA-L where the build has it, zlib otherwise;
// several gzip members follow one another) and read as tar: POSIX ustar, GNU and old v7 headers,
// GNU long names and pax extended headers applied to the entry they precede, global extended
// headers skipped. The archive ends at the first all-zero header block, or where the data ends
// at a block boundary. Nothing is unpacked by the reader itself; no entry is held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/inflate.h"
#include "zo_launcher/result.h"

namespace qlm {

enum class TarEntryType {
  File,    // regular ('0' or NUL) or contiguous ('7') file
  Folder,  // '5'; a regular entry whose name ends with '/' is still a File
  Other,   // anything else: links, devices, pipes, sparse files, unknown types
};

struct TarEntry {
  std::string raw_name;  // the path as stored: long name or pax path applied
  std::string name;      // raw_name as text, each invalid UTF-8 sequence as U+FFFD
  TarEntryType type = TarEntryType::File;
  char type_flag = '0';  // the header's type byte
  std::uint32_t mode = 0;
  std::uint64_t size = 0;  // bytes of data
};

class TarGzReader {
 public:
  // Opens the archive file. Error: the system's error text alone. `input_buffer` is the size of
  // the reads from the file.
  [[nodiscard]] static Result<TarGzReader> open(const std::filesystem::path& archive,
                                                std::size_t input_buffer);

  TarGzReader(TarGzReader&&) noexcept;
  TarGzReader& operator=(TarGzReader&&) noexcept;
  ~TarGzReader();

  // The next entry (the rest of the current one is skipped), or nothing at the end of the
  // archive. Error: the gzip or tar reader's text ("damaged tar header", "gzip: ...", ...).
  [[nodiscard]] Result<std::optional<TarEntry>> next();

  // Reads the current entry's data: up to `size` bytes, 0 at its end. Error: as for next().
  [[nodiscard]] Result<std::size_t> read(void* buffer, std::size_t size);

 private:
  struct State;
  explicit TarGzReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qlm
