/*
 * Implements the three descriptor-owning classes over POSIX calls. A move hands the descriptor
 * over by exchanging it with -1, so only one object closes it. ConfinedFolder::create_file walks
 * the relative path one folder at a time from the root descriptor with mkdirat and openat with
 * O_NOFOLLOW. It keeps the last parent's descriptor open, so that files created one after another
 * in the same folder skip the walk. The file itself is always created new with O_EXCL, after
 * unlinking whatever already has its name.
 */
#include "platform/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "platform/error.h"

namespace qlm::platform {
namespace fs = std::filesystem;
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Returns the unexpected value itself, so a caller can return it straight from any Result.
std::unexpected<std::string> path_error(const fs::path& path, int error_number) {
  return fail(fmt::format("{}: {}", path.string(), system_error_text(error_number)));
}

// Whether `relative` is made of plain names only.
bool plain_relative(const fs::path& relative) {
  // Iteration yields a root part for absolute paths, so those are refused first; "a/./b" fails on
  // ".", and "a/" fails on its empty last part.
  if (relative.empty() || relative.has_root_path()) return false;
  for (const fs::path& part : relative) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

// ---- InputFile

InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InputFile::~InputFile() { close_fd(fd_); }

Result<InputFile> InputFile::open(const fs::path& path) {
  // Non-blocking so that a pipe or a device never makes the open wait; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(last_error_text());
  InputFile file(fd);
  struct stat info {};
  // The type is checked on the opened descriptor, the object actually opened, not on the path.
  if (::fstat(fd, &info) != 0) return fail(last_error_text());
  if (S_ISDIR(info.st_mode)) return fail(system_error_text(EISDIR));
  // The local `file` closes the descriptor on each early return here.
  if (!S_ISREG(info.st_mode)) return fail(std::string("not a regular file"));
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return file;
}

// Reads from the shared position and returns a short count as it comes; only EINTR is retried.
Result<std::size_t> InputFile::read(void* buffer, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_error_text());
  }
}

Result<std::size_t> InputFile::read_at(void* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  auto* out = static_cast<char*>(buffer);
  // Loops until `size` bytes are in or pread returns 0 at the end of the file.
  while (done < size) {
    ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error_text());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::uint64_t> InputFile::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return fail(last_error_text());
  return static_cast<std::uint64_t>(info.st_size);
}

// ---- CreatedFile

CreatedFile::CreatedFile(CreatedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

CreatedFile& CreatedFile::operator=(CreatedFile&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CreatedFile::~CreatedFile() { close_fd(fd_); }

Status CreatedFile::write(const void* data, std::size_t size) {
  const auto* in = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, in, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error_text());
    }
    in += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status CreatedFile::close() {
  int fd = std::exchange(fd_, -1);
  // An EINTR from close is not reported; fd_ is already -1, so the destructor never closes the
  // number again.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(last_error_text());
  return {};
}

// ---- ConfinedFolder

ConfinedFolder::ConfinedFolder(ConfinedFolder&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      parent_relative_(std::move(other.parent_relative_)),
      parent_fd_(std::exchange(other.parent_fd_, -1)) {}

ConfinedFolder& ConfinedFolder::operator=(ConfinedFolder&& other) noexcept {
  if (this != &other) {
    forget_parent();
    close_fd(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    parent_relative_ = std::move(other.parent_relative_);
    parent_fd_ = std::exchange(other.parent_fd_, -1);
  }
  return *this;
}

ConfinedFolder::~ConfinedFolder() {
  forget_parent();
  close_fd(fd_);
}

Result<ConfinedFolder> ConfinedFolder::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return path_error(path, errno);
  return ConfinedFolder(path, fd);
}

void ConfinedFolder::forget_parent() {
  // parent_fd_ equals fd_ when the last file sat directly in the root folder, and closing it then
  // would close the root too.
  if (parent_fd_ != fd_) close_fd(parent_fd_);
  parent_fd_ = -1;
  parent_relative_.clear();
}

Result<CreatedFile> ConfinedFolder::create_file(const fs::path& relative, bool executable) {
  const fs::path full = path_ / relative;
  if (!plain_relative(relative)) return path_error(full, EINVAL);
  const fs::path parent = relative.parent_path();
  // After "data/a.pak", creating "data/b.pak" reuses the open "data" descriptor, while
  // "maps/c.pak" closes it and walks again from the root. For a file directly in the root the
  // parent is empty, the loop does nothing, and parent_fd_ becomes fd_.
  if (parent_fd_ < 0 || parent != parent_relative_) {
    forget_parent();
    int current = fd_;
    for (const fs::path& name : parent) {
      // Made when missing; then opened without following a link, so nothing leads outside.
      if (::mkdirat(current, name.c_str(), 0755) != 0 && errno != EEXIST) {
        int error_number = errno;
        // Each descriptor in the walk is closed once the next one is open, or on failure; the root
        // fd_ is never closed here.
        if (current != fd_) ::close(current);
        return path_error(full.parent_path(), error_number);
      }
      // O_NOFOLLOW makes a link where a folder should be fail, and O_DIRECTORY refuses anything
      // that is not a folder.
      int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // errno is saved first because the close below may change it.
      int error_number = errno;
      if (current != fd_) ::close(current);
      if (next < 0) return path_error(full.parent_path(), error_number);
      current = next;
    }
    parent_fd_ = current;
    parent_relative_ = parent;
  }

  const mode_t mode = executable ? 0755 : 0644;
  const fs::path name = relative.filename();
  // A new file every time: an existing one is unlinked first, so that nothing is ever written
  // through a hard link or into a pipe that happens to sit at the path.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = ::openat(parent_fd_, name.c_str(), kFlags, mode);
  // If another file appears between the unlink and the second open, that open fails with EEXIST
  // and the call reports it.
  if (fd < 0 && errno == EEXIST) {
    if (::unlinkat(parent_fd_, name.c_str(), 0) != 0) return path_error(full, errno);
    fd = ::openat(parent_fd_, name.c_str(), kFlags, mode);
  }
  if (fd < 0) return path_error(full, errno);
  CreatedFile file(fd);
  // The creation mode went through the umask; the written files get exactly these bits.
  if (::fchmod(fd, mode) != 0) return path_error(full, errno);
  return file;
}

}  // namespace qlm::platform
