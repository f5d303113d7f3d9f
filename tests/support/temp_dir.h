// A real temporary folder, removed with everything in it when the object goes away.
#pragma once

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

// The build's own paths.
[[nodiscard]] std::filesystem::path source_dir();
[[nodiscard]] std::filesystem::path binary_dir();

}  // namespace qlm::test
