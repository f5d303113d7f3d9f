/*
 * Lists a folder with readdir and classifies each entry without following links. open records the
 * mount holding the folder so that next can ask, per entry, whether it is a symbolic link or the
 * root of another mount, both reported as Link. The DIR handle lives in Impl and is closed when
 * the listing goes away.
 */
#include "platform/listing.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/mounts_linux.h"

namespace qlm::platform {

struct FolderListing::Impl {
  DIR* dir = nullptr;
  mounts::FolderMount mount;  // the mount that holds the listed folder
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
  // The folder's mount is looked up through the open handle, so it is the mount of the folder
  // actually opened.
  auto mount = mounts::mount_of(::dirfd(impl->dir));
  if (!mount) return fail(fmt::format("{}: {}", path.string(), system_error_text(mount.error())));
  impl->mount = *mount;
  return FolderListing(std::move(impl));
}

Result<std::optional<ListedEntry>> FolderListing::next() {
  while (true) {
    // readdir returns null both at the end and on error; only a changed errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(impl_->dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(last_error_text());
      return std::optional<ListedEntry>();
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The listing's own type is not enough: a mount point looks like any folder or file.
    auto facts = mounts::look_at(::dirfd(impl_->dir), entry->d_name, impl_->mount);
    if (!facts) {
      if (facts.error() == ENOENT) continue;  // removed since it was listed
      return fail(system_error_text(facts.error()));
    }
    ListedEntry listed{std::string(name), ListedKind::File};
    // A link or mount point counts as Link even when it is a folder, so a walk never descends into
    // it.
    if (S_ISLNK(facts->mode) || facts->mount_point) {
      listed.kind = ListedKind::Link;
    } else if (S_ISDIR(facts->mode)) {
      listed.kind = ListedKind::Folder;
    }
    return std::optional<ListedEntry>(std::move(listed));
  }
}

}  // namespace qlm::platform
