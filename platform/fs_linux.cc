#include "platform/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "platform/error.h"

namespace qlm::platform {
namespace {

std::unexpected<std::string> path_error(const std::filesystem::path& path, int error_number) {
  return fail(fmt::format("{}: {}", path.string(), system_error_text(error_number)));
}

Status sync_path(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return path_error(path, errno);
  int rc = ::fsync(fd);
  int error_number = errno;
  ::close(fd);
  if (rc != 0) return path_error(path, error_number);
  return {};
}

}  // namespace

Status sync_file(const std::filesystem::path& path) { return sync_path(path, O_RDONLY); }

Status sync_folder(const std::filesystem::path& path) {
  return sync_path(path.empty() ? std::filesystem::path(".") : path, O_RDONLY | O_DIRECTORY);
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return path_error(from, errno);
  return {};
}

Status write_file_synced(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return path_error(path, errno);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int error_number = errno;
      ::close(fd);
      return path_error(path, error_number);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    int error_number = errno;
    ::close(fd);
    return path_error(path, error_number);
  }
  if (::close(fd) != 0) return path_error(path, errno);
  return {};
}

Status append_record(const std::filesystem::path& path, std::string_view record) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return path_error(path, errno);
  ssize_t n;
  do {
    n = ::write(fd, record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  int error_number = n < 0 ? errno : ENOSPC;
  ::close(fd);
  if (n != static_cast<ssize_t>(record.size())) return path_error(path, error_number);
  return {};
}

}  // namespace qlm::platform
