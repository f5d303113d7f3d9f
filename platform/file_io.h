// Reading whole files as streams and writing files confined to one folder.
//
// InputFile reads a regular file from the start or at any offset. ConfinedFolder creates files
// below one folder and can never be led outside it: every folder on the way is opened relative
// to the one above it and no link is ever followed, so a link already in the folder makes the
// write fail instead of redirecting it. Objects of both kinds belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "zo_launcher/result.h"

namespace qlm::platform {

// A file open for reading; closed when the object goes away.
class InputFile {
 public:
  // Opens a file for reading (links in the path are followed). Errors are the system's error
  // text alone; anything but a regular file is refused ("not a regular file", or the system's
  // text for a folder), and opening never waits on a pipe or a device.
  [[nodiscard]] static Result<InputFile> open(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads up to `size` bytes from the current position; 0 at the end. Error: the system's text.
  [[nodiscard]] Result<std::size_t> read(void* buffer, std::size_t size);
  // Reads up to `size` bytes at `offset` without moving the position; fewer only at the end.
  [[nodiscard]] Result<std::size_t> read_at(void* buffer, std::size_t size, std::uint64_t offset);
  // The file's size now.
  [[nodiscard]] Result<std::uint64_t> size() const;

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A file open for writing; closed when the object goes away (close() reports the error).
class CreatedFile {
 public:
  CreatedFile(CreatedFile&& other) noexcept;
  CreatedFile& operator=(CreatedFile&& other) noexcept;
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  ~CreatedFile();

  // Writes all of `data`. Error: the system's error text alone.
  [[nodiscard]] Status write(const void* data, std::size_t size);
  // Closes the file (no flush to disk). Error: the system's error text alone.
  [[nodiscard]] Status close();

 private:
  friend class ConfinedFolder;
  explicit CreatedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// An open folder below which files are created.
class ConfinedFolder {
 public:
  // Opens an existing folder (links in `path` itself are followed).
  // Error: "{path}: {system's error text}".
  [[nodiscard]] static Result<ConfinedFolder> open(const std::filesystem::path& path);

  ConfinedFolder(ConfinedFolder&& other) noexcept;
  ConfinedFolder& operator=(ConfinedFolder&& other) noexcept;
  ConfinedFolder(const ConfinedFolder&) = delete;
  ConfinedFolder& operator=(const ConfinedFolder&) = delete;
  ~ConfinedFolder();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Creates the file at `relative` (plain names only: no root, no empty, "." or ".." part), or
  // truncates it when a regular file is there, creating missing folders on the way (mode
  // 0755). The file gets mode 0755 when `executable`, else 0644. A link, or anything but a
  // folder where a folder is needed, is never followed or replaced: the call fails.
  // Errors: "{folder}: {system's error text}" for a folder on the way, "{file}: {...}" for the
  // file itself, both full paths.
  [[nodiscard]] Result<CreatedFile> create_file(const std::filesystem::path& relative,
                                               bool executable);

 private:
  ConfinedFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void forget_parent();
  std::filesystem::path path_;
  int fd_ = -1;
  // The folder of the last file created, kept open: archives store neighbours together.
  std::filesystem::path parent_relative_;
  int parent_fd_ = -1;
};

}  // namespace qlm::platform
