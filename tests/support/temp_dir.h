// A real temporary folder, removed with everything in it when the object goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qlm::test {

class TempDir {
 public:
  TempDir();
  // A temporary folder inside `parent` (a folder on another file system than the system's
  // temporary folder, say).
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);

// The whole content of a file ("" when it cannot be read).
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Entries that a damaged data folder may hold where a record or marker file belongs.
enum class OddFile {
  Fifo,           // a named pipe without a writer
  LinkToDevZero,  // a symbolic link to /dev/zero (an endless device)
  Folder,         // an empty folder
  Oversized,      // a sparse regular file of the given size
};
inline constexpr OddFile kOddFiles[] = {OddFile::Fifo, OddFile::LinkToDevZero, OddFile::Folder,
                                        OddFile::Oversized};
[[nodiscard]] std::string odd_file_name(OddFile kind);
// Makes an entry of that kind at `path` (its folder is created; nothing may be there yet).
void make_odd_file(const std::filesystem::path& path, OddFile kind,
                   std::uint64_t oversized_bytes = 0);

// The build's own paths.
[[nodiscard]] std::filesystem::path source_dir();
[[nodiscard]] std::filesystem::path binary_dir();

}  // namespace qlm::test
