// A file written front to back and flushed to disk at the end: the destination of a download.
// Errors are the system's error text alone; the caller adds what its message names.
//
// While data is written, the system is asked to start writing it to disk in the background,
// so that the final flush waits only for the last part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "zo_launcher/result.h"

namespace qlm::platform {

class DownloadFile {
 public:
  // Creates the file or empties an existing one, for writing. Other processes may read, write
  // and delete it while it is open.
  [[nodiscard]] static Result<DownloadFile> create(const std::filesystem::path& path);

  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&& other) noexcept;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  ~DownloadFile();  // closes the file (without flushing it to disk)

  // Appends all `size` bytes.
  [[nodiscard]] Status write(const void* data, std::size_t size);

  // Flushes everything written to the disk.
  [[nodiscard]] Status sync();

 private:
  explicit DownloadFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::uint64_t flushing_from_ = 0;  // start of the part not yet handed to background write-back
};

}  // namespace qlm::platform
