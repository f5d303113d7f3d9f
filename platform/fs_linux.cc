/*
 * Implements the file helpers declared in fs.h on Linux system calls. Most errors come from
 * path_error as "{path}: {system text}"; keep_copy, write_whole_file and write_file_synced give
 * the system's text alone. write_whole_file and read_file_if_exists open with O_NONBLOCK and use
 * fstat on the open descriptor to refuse anything but a regular file before touching content. Each
 * lock is an flock on the descriptor that a FolderLock owns, so destroying the FolderLock closes
 * that descriptor and releases the lock.
 */
#include "platform/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "platform/error.h"

namespace qlm::platform {
namespace {

// Returns std::unexpected so that the same call can be returned from a Status or from any Result.
std::unexpected<std::string> path_error(const std::filesystem::path& path, int error_number) {
  return fail(fmt::format("{}: {}", path.string(), system_error_text(error_number)));
}

Status sync_path(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return path_error(path, errno);
  int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  int error_number = errno;
  ::close(fd);
  if (rc != 0) return path_error(path, error_number);
  return {};
}

}  // namespace

Status sync_file(const std::filesystem::path& path) { return sync_path(path, O_RDONLY); }

Status sync_folder(const std::filesystem::path& path) {
  // An empty path names the current folder; O_DIRECTORY makes a path that is not a folder fail
  // with ENOTDIR.
  return sync_path(path.empty() ? std::filesystem::path(".") : path, O_RDONLY | O_DIRECTORY);
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return path_error(from, errno);
  return {};
}

Status keep_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::create_hard_link(from, to, error);
  if (!error) return {};
  // Returning here is what keeps an existing `to`: falling through, copy_file would fail on it and
  // the cleanup below would then delete that existing entry.
  if (error == std::errc::file_exists) return fail(system_error_text(error.value()));
  error.clear();
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, error);
  if (!error) {
    if (auto synced = sync_file(to); synced) return {};
    // sync_file's result is text, not a number, so a failed flush is reported as EIO, and the
    // unflushed copy is removed below.
    error = std::make_error_code(std::errc::io_error);
  }
  std::error_code ignored;
  // Reached only after this call created or tried to create `to`, so only the partial or unflushed
  // copy is removed.
  std::filesystem::remove(to, ignored);
  return fail(system_error_text(error.value()));
}

Status write_whole_file(const std::filesystem::path& path, std::string_view content, unsigned mode,
                        bool sync) {
  // Non-blocking open: a pipe without a reader fails at once instead of waiting for one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  static_cast<mode_t>(mode));
  if (fd < 0) return fail(system_error_text(errno));
  auto give_up = [fd] {
    int error_number = errno;
    ::close(fd);
    return fail(system_error_text(error_number));
  };
  // Only a regular file is written: a device behind a link must neither take the bytes nor
  // get its mode changed.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return give_up();
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(std::string("not a regular file"));
  }
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up();
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // The mode given to open is reduced by the umask and ignored when the file already exists, so
  // fchmod sets it exactly.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return give_up();
  if (sync && ::fsync(fd) != 0) return give_up();
  if (::close(fd) != 0) return fail(system_error_text(errno));
  return {};
}

Status write_file_synced(const std::filesystem::path& path, std::string_view content) {
  return write_whole_file(path, content, 0644, true);
}

Status append_record(const std::filesystem::path& path, std::string_view record) {
  // Non-blocking open: a pipe without a reader fails at once instead of waiting for one.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  0644);
  if (fd < 0) return path_error(path, errno);
  ssize_t n;
  do {
    n = ::write(fd, record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  // A write that returned a count short of the record is reported as ENOSPC; for example, 10 of 40
  // bytes gives the full-disk text.
  int error_number = n < 0 ? errno : ENOSPC;
  ::close(fd);
  if (n != static_cast<ssize_t>(record.size())) return path_error(path, error_number);
  return {};
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  // Non-blocking, so that opening a pipe or a device never waits; such files are refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // ENOTDIR means a component of the path is not a folder, which counts as the file not
    // existing.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return path_error(path, errno);
  }
  auto give_up = [&](std::string text) {
    ::close(fd);
    return fail(fmt::format("{}: {}", path.string(), text));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return give_up(last_error_text());
  if (S_ISDIR(info.st_mode)) return give_up(system_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return give_up("not a regular file");
  const std::string too_large = fmt::format("larger than {} bytes", kRecordReadLimit);
  // The size from fstat rejects an oversized file early and sizes the reserve; the loop below
  // still checks the bytes that actually arrive.
  if (static_cast<std::uint64_t>(info.st_size) > kRecordReadLimit) return give_up(too_large);
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  // One byte past the limit tells a file that grew while it was read.
  while (content.size() <= kRecordReadLimit) {
    // Never asks past limit+1 bytes in total: with 16777200 bytes held, want is min(65536,
    // 16777217 − 16777200) = 17.
    std::size_t want = std::min<std::size_t>(sizeof buffer, kRecordReadLimit + 1 - content.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(last_error_text());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  // The file grew past the limit while it was read; give_up closes the descriptor.
  if (content.size() > kRecordReadLimit) return give_up(too_large);
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

FolderLock::~FolderLock() {
  if (handle_ >= 0) ::close(handle_);
}

Result<FolderLock> lock_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.empty() ? std::filesystem::path(".") : path;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return path_error(folder, errno);
  FolderLock lock(fd);
  // On an error the FolderLock goes out of scope and closes the descriptor; EINTR just retries the
  // wait.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return path_error(folder, errno);
  }
  return lock;
}

Result<std::optional<FolderLock>> lock_file(const std::filesystem::path& path, bool wait) {
  for (;;) {
    // O_NOFOLLOW makes a link at `path` fail to open, and O_NONBLOCK keeps the open from waiting
    // on a pipe.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return path_error(path, errno);
    FolderLock lock(fd);
    while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      // The lock object is dropped here, which closes the descriptor it never locked.
      if (errno == EWOULDBLOCK && !wait) return std::optional<FolderLock>();
      if (errno != EINTR) return path_error(path, errno);
    }
    // The holder before may have deleted the file (the uninstall does, last): a lock on a file
    // that is no longer at the path excludes nobody who opens the path now, so take it afresh.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) return path_error(path, errno);
    // If the path is gone or names another file, the loop ends this iteration, which releases the
    // lock held on the old file, and reopens the path.
    if (::lstat(path.c_str(), &named) != 0) {
      if (errno != ENOENT) return path_error(path, errno);
    } else if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return std::optional<FolderLock>(std::move(lock));
    }
  }
}

Result<std::optional<FolderLock>> try_lock_existing_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as absent here; a link at the path fails through O_NOFOLLOW as an error.
    if (errno == ENOENT) return std::optional<FolderLock>();
    return path_error(path, errno);
  }
  FolderLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FolderLock>();
    if (errno != EINTR) return path_error(path, errno);
  }
  return std::optional<FolderLock>(std::move(lock));
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links, so a link and its target give the same identity.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace qlm::platform
