/*
 * Writes a download front to back through one descriptor and counts the bytes written. Whenever at
 * least 8 MiB has accumulated since the last hint, sync_file_range starts background write-back of
 * that stretch, so the fsync in sync() only has the rest left to wait for. Moves carry both
 * counters along with the descriptor, which the source gives up by taking -1.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/download_file.h"
#include "platform/error.h"

namespace qlm::platform {
namespace {

// Background write-back starts after every this many bytes.
constexpr std::uint64_t kWriteBackStep = 8u << 20;

}  // namespace

Result<DownloadFile> DownloadFile::create(const std::filesystem::path& path) {
  // O_TRUNC empties an existing file; the mode 0644 still passes through the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(last_error_text());
  return DownloadFile(fd);
}

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      written_(other.written_),
      flushing_from_(other.flushing_from_) {}

DownloadFile& DownloadFile::operator=(DownloadFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    written_ = other.written_;
    flushing_from_ = other.flushing_from_;
  }
  return *this;
}

DownloadFile::~DownloadFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status DownloadFile::write(const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // A short write advances the pointer and loops for the rest; EINTR retries without counting
    // anything.
    ssize_t n = ::write(fd_, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error_text());
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  // Checked once per call, so one large write can hand more than 8 MiB over in a single hint.
  if (written_ - flushing_from_ >= kWriteBackStep) {
    // Only a hint: a failure here shows up again at the flush to disk.
    ::sync_file_range(fd_, static_cast<off_t>(flushing_from_),
                      static_cast<off_t>(written_ - flushing_from_), SYNC_FILE_RANGE_WRITE);
    flushing_from_ = written_;
  }
  return {};
}

Status DownloadFile::sync() {
  if (::fsync(fd_) != 0) return fail(last_error_text());
  return {};
}

}  // namespace qlm::platform
