#include "platform/listing.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "platform/error.h"

namespace qlm::platform {

struct FolderListing::Impl {
  DIR* dir = nullptr;
  dev_t device = 0;            // the listed folder's device
  std::uint64_t mount_id = 0;  // and its mount, where the system reports one
  bool has_mount_id = false;
  ~Impl() {
    if (dir != nullptr) ::closedir(dir);
  }
};

FolderListing::FolderListing(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderListing::FolderListing(FolderListing&&) noexcept = default;
FolderListing& FolderListing::operator=(FolderListing&&) noexcept = default;
FolderListing::~FolderListing() = default;

Result<FolderListing> FolderListing::open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->dir = ::opendir(path.c_str());
  if (impl->dir == nullptr) return fail(fmt::format("{}: {}", path.string(), last_error_text()));
  struct statx info {};
  if (::statx(::dirfd(impl->dir), "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &info) != 0) {
    return fail(fmt::format("{}: {}", path.string(), last_error_text()));
  }
  impl->device = makedev(info.stx_dev_major, info.stx_dev_minor);
  impl->has_mount_id = (info.stx_mask & STATX_MNT_ID) != 0;
  impl->mount_id = info.stx_mnt_id;
  return FolderListing(std::move(impl));
}

Result<std::optional<ListedEntry>> FolderListing::next() {
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(impl_->dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(last_error_text());
      return std::optional<ListedEntry>();
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The listing's own type is not enough: a mount point looks like any folder or file.
    struct statx info {};
    if (::statx(::dirfd(impl_->dir), entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MNT_ID, &info) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return fail(last_error_text());
    }
    ListedEntry listed{std::string(name), ListedKind::File};
    bool mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                      (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    bool other_mount = makedev(info.stx_dev_major, info.stx_dev_minor) != impl_->device ||
                       (impl_->has_mount_id && (info.stx_mask & STATX_MNT_ID) != 0 &&
                        info.stx_mnt_id != impl_->mount_id);
    if (S_ISLNK(info.stx_mode) || mount_root || other_mount) {
      listed.kind = ListedKind::Link;
    } else if (S_ISDIR(info.stx_mode)) {
      listed.kind = ListedKind::Folder;
    }
    return std::optional<ListedEntry>(std::move(listed));
  }
}

}  // namespace qlm::platform
