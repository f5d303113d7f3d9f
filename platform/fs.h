// File-system facilities beyond std::filesystem: durable writes and renames. Every error is a
// text "{path}: {system's error text}".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zo_launcher/result.h"

namespace qlm::platform {

// What tells one file from another (device and inode number): two paths name the same file,
// also through hard links, exactly when their identities are equal.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path` (links followed); nothing when it cannot be looked at.
[[nodiscard]] std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Flushes a file's content to disk (fsync).
[[nodiscard]] Status sync_file(const std::filesystem::path& path);

// Makes a folder's entries (renames, creations) survive a power loss (fsync of the folder).
[[nodiscard]] Status sync_folder(const std::filesystem::path& path);

// Renames `from` to `to`, replacing an existing file at `to` (a folder over a non-empty
// folder fails). The error text names `from`.
[[nodiscard]] Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `to` a second name of the file `from` (a hard link) without touching `from`, or, on a
// file system without hard links, a complete copy of it, flushed to disk. Something already at
// `to` is an error (EEXIST), never replaced. The system's error text on failure; a partial copy
// is removed.
[[nodiscard]] Status keep_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates or truncates `path`, writes `content` and closes it; the file gets exactly `mode`
// whatever the umask and, with `sync`, is flushed to disk before it is closed. Only a regular file
// is written: anything else at `path`, also behind a link, gives "not a regular file", and
// the open never waits on a pipe. Other error texts are the system's.
[[nodiscard]] Status write_whole_file(const std::filesystem::path& path, std::string_view content,
                                      unsigned mode, bool sync);

// Creates or truncates `path`, writes `content`, flushes it to disk and closes it. Unlike the
// rest of this file, the error is the system's error text alone (the caller names the file).
[[nodiscard]] Status write_file_synced(const std::filesystem::path& path, std::string_view content);

// Appends `record` to the file at `path` (created with mode 0644 when missing) by one write in
// append mode, then closes it: records appended at the same time by other threads or processes
// never mix with this one. The open never waits on a pipe. A short write (a full disk) is an
// error; nothing is retried.
[[nodiscard]] Status append_record(const std::filesystem::path& path, std::string_view record);

// The most that is read of one local record or marker (the state file, the news cache, the game
// lock, the pid file, a start confirmation, the game's log for its last lines): 16 MiB. That is
// far above any real one: the largest, the news cache, holds the news of one update list, which
// is itself at most 1 MiB; the markers hold a process id and a version.
inline constexpr std::uint64_t kRecordReadLimit = 16 * 1024 * 1024;

// The whole content of the file at `path`, or nothing when the file or a folder on its path does
// not exist. Only a regular file of at most kRecordReadLimit bytes is read: the file is opened
// without waiting (a pipe or a device never blocks the call), anything but a regular file gives
// "{path}: not a regular file" (the system's text for a folder), a longer file (also one that
// grows past the limit while it is read) "{path}: larger than 16777216 bytes".
[[nodiscard]] Result<std::optional<std::string>> read_file_if_exists(
    const std::filesystem::path& path);

// An exclusive lock on a folder or a lock file, shared by every process that takes it through
// lock_folder or lock_file; held until the object goes away or its holder dies (the kernel
// releases it then, so a crash never leaves a stale lock). Two holders in one process exclude
// each other as two processes do: never take a lock that the calling thread already holds.
class FolderLock {
 public:
  explicit FolderLock(int handle) : handle_(handle) {}
  FolderLock(FolderLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  int handle_;
};

// Takes the lock on the file at `path` without creating it and without waiting: nothing when
// the file does not exist or another holder has the lock.
[[nodiscard]] Result<std::optional<FolderLock>> try_lock_existing_file(const std::filesystem::path& path);

// Takes the lock on an existing folder, waiting while another holder has it.
[[nodiscard]] Result<FolderLock> lock_folder(const std::filesystem::path& path);

// Takes the lock on the file at `path`, creating it (mode 0644, empty) when missing. With `wait`
// false, gives nothing at once when another holder has it; with `wait` true, waits for it.
[[nodiscard]] Result<std::optional<FolderLock>> lock_file(const std::filesystem::path& path,
                                                          bool wait);

}  // namespace qlm::platform
