/*
 * Creates uniquely named temporary folders and removes them on destruction, and provides small
 * file helpers plus the odd entries a damaged data folder may hold.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/folders.h"

namespace qlm::test {

// Delegates with the system's temporary folder as the parent.
TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  std::string pattern = (parent / "qlm-test-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place with a unique suffix and creates the folder with mode 0700;
  // failure throws, so every TempDir has a real folder.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors are collected in ec rather than thrown, because a destructor must not throw; the
  // removal result is discarded too.
  std::error_code ec;
  // Make everything writable first so that tests that removed write bits still clean up.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // Never through a mount point a test left behind: its content is not ours.
  (void)platform::remove_tree(path_);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // The check comes after the write, so both a failed open and a failed write throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // For a file that could not be opened nothing is inserted, which leaves "".
  out << in.rdbuf();
  return out.str();
}

std::string odd_file_name(OddFile kind) {
  switch (kind) {
    case OddFile::Fifo: return "pipe";
    case OddFile::LinkToDevZero: return "link to /dev/zero";
    case OddFile::Folder: return "folder";
    case OddFile::Oversized: return "oversized";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

void make_odd_file(const std::filesystem::path& path, OddFile kind, std::uint64_t oversized_bytes) {
  std::filesystem::create_directories(path.parent_path());
  switch (kind) {
    case OddFile::Fifo:
      // The 0644 mode is further reduced by the umask, and an existing entry makes mkfifo fail and
      // throw.
      if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
      break;
    case OddFile::LinkToDevZero:
      std::filesystem::create_symlink("/dev/zero", path);
      break;
    case OddFile::Folder:
      std::filesystem::create_directory(path);
      break;
    case OddFile::Oversized:
      // An empty file is extended by resize_file, so it reports the full size without any data
      // being written.
      write_file(path, "");
      std::filesystem::resize_file(path, oversized_bytes);
      break;
  }
}

// Both paths come from compile-time macros that the build defines.
std::filesystem::path source_dir() { return QLM_SOURCE_DIR; }
std::filesystem::path binary_dir() { return QLM_BINARY_DIR; }

}  // namespace qlm::test
