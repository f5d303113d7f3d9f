// Folder listings that tell files, folders and links apart without following anything: the
// walk of a game folder asks for nothing else. Each listing belongs to one thread at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zo_launcher/result.h"

namespace qlm::platform {

// What a listed entry is. Link covers symbolic links and every mount point (an entry that is
// the root of another mount, a bind-mounted file included); File is anything else that is not
// a folder.
enum class ListedKind { File, Folder, Link };

struct ListedEntry {
  std::string name;  // as the file system stores it (raw bytes)
  ListedKind kind = ListedKind::File;
};

// One open folder listing; the folder is closed when the object goes away.
class FolderListing {
 public:
  // Opens `path` (links in `path` itself are followed). Error: "{path}: {system's error text}".
  [[nodiscard]] static Result<FolderListing> open(const std::filesystem::path& path);

  FolderListing(FolderListing&& other) noexcept;
  FolderListing& operator=(FolderListing&& other) noexcept;
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing();

  // The next entry in the system's order, without "." and ".."; nothing after the last one. An
  // entry that vanishes while it is looked at is left out. Error: the system's error text alone.
  [[nodiscard]] Result<std::optional<ListedEntry>> next();

 private:
  struct Impl;
  explicit FolderListing(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlm::platform
