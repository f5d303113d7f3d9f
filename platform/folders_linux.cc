#include "platform/folders.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdio>
#include <expected>
#include <string_view>
#include <system_error>

#include "platform/error.h"
#include "platform/mounts_linux.h"

namespace qlm::platform {
namespace fs = std::filesystem;
namespace {

FolderOpHook& folder_op_hook() {
  static FolderOpHook hook;
  return hook;
}

Status before(FolderOp op, const fs::path& path, const fs::path& to) {
  if (!folder_op_hook()) return {};
  return folder_op_hook()(op, path, to, false);
}

void after(FolderOp op, const fs::path& path, const fs::path& to) {
  if (folder_op_hook()) (void)folder_op_hook()(op, path, to, true);
}

// The mount of the folder that holds `path` (links on the way followed, as the system does).
std::expected<mounts::FolderMount, int> mount_of_parent(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  // Only looked at, never read: a folder without read permission is no obstacle.
  int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto mount = mounts::mount_of(fd);
  ::close(fd);
  return mount;
}

// What `path` is, told without following it: a mount point counts as a link.
std::expected<mounts::EntryFacts, int> look_at_path(const fs::path& path) {
  auto parent = mount_of_parent(path);
  if (!parent) return std::unexpected(parent.error());
  return mounts::look_at(AT_FDCWD, path.c_str(), *parent);
}

// The names in the open folder `fd`, without "." and "..".
std::expected<std::vector<std::string>, int> names_in(int fd) {
  int copy = ::dup(fd);
  if (copy < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int error_number = errno;
    ::close(copy);
    return std::unexpected(error_number);
  }
  std::vector<std::string> names;
  int error_number = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error_number = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (error_number != 0) return std::unexpected(error_number);
  return names;
}

int remove_folder_at(int parent_fd, const char* name, const mounts::FolderMount& parent);

// Removes everything in the open folder `fd`, which sits on `mount`: folders depth first, every
// other entry as a single entry. A mount point is never entered nor removed: it stays with its
// content and counts as a failure (EBUSY, what the system says of a busy mount). Goes on after a
// failure, so that as much as possible goes; gives the first error number, 0 when all went.
int remove_contents(int fd, const mounts::FolderMount& mount) {
  auto names = names_in(fd);
  if (!names) return names.error();
  int first = 0;
  for (const std::string& name : *names) {
    int error_number = 0;
    auto facts = mounts::look_at(fd, name.c_str(), mount);
    if (!facts) {
      error_number = facts.error() == ENOENT ? 0 : facts.error();
    } else if (facts->mount_point) {
      error_number = EBUSY;
    } else if (S_ISDIR(facts->mode)) {
      error_number = remove_folder_at(fd, name.c_str(), mount);
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      error_number = errno;
    }
    if (first == 0) first = error_number;
  }
  return first;
}

// Removes the folder `name` in the open folder `parent_fd` (or the path `name` with AT_FDCWD)
// with everything in it, as remove_contents does.
int remove_folder_at(int parent_fd, const char* name, const mounts::FolderMount& parent) {
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  int error_number = 0;
  auto mount = mounts::mount_of(fd);
  if (!mount) {
    error_number = mount.error();
  } else if (!mounts::same_mount(*mount, parent)) {
    error_number = EBUSY;  // mounted over since it was looked at
  } else {
    error_number = remove_contents(fd, *mount);
  }
  ::close(fd);
  if (error_number != 0) return error_number;
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

void set_folder_op_hook(FolderOpHook hook) { folder_op_hook() = std::move(hook); }

EntryKind entry_kind(const fs::path& path) {
  auto facts = look_at_path(path);
  if (!facts) return EntryKind::Missing;
  return S_ISDIR(facts->mode) && !facts->mount_point ? EntryKind::Folder : EntryKind::Other;
}

Status remove_tree(const fs::path& given) {
  if (auto hooked = before(FolderOp::Remove, given, {}); !hooked) return hooked;
  // "a/b/" names the folder "a/b", which sits in "a".
  const fs::path path = !given.has_filename() && given.has_relative_path() ? given.parent_path() : given;
  int error_number = 0;
  if (auto parent = mount_of_parent(path); !parent) {
    error_number = parent.error() == ENOENT || parent.error() == ENOTDIR ? 0 : parent.error();
  } else if (auto facts = mounts::look_at(AT_FDCWD, path.c_str(), *parent); !facts) {
    error_number = facts.error() == ENOENT || facts.error() == ENOTDIR ? 0 : facts.error();
  } else if (facts->mount_point) {
    error_number = EBUSY;  // a mount point is removed as a link would be, and the system refuses
  } else if (S_ISDIR(facts->mode)) {
    error_number = remove_folder_at(AT_FDCWD, path.c_str(), *parent);
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error_number = errno;
  }
  if (error_number != 0) return fail(system_error_text(error_number));
  after(FolderOp::Remove, given, {});
  return {};
}

Status rename_path(const fs::path& from, const fs::path& to) {
  if (auto hooked = before(FolderOp::Rename, from, to); !hooked) return hooked;
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail(last_error_text());
  after(FolderOp::Rename, from, to);
  return {};
}

Status create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(system_error_text(ec.value()));
  return {};
}

Status sync_file_system(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_error_text());
  int rc = ::syncfs(fd);
  int error_number = errno;
  ::close(fd);
  if (rc != 0) return fail(system_error_text(error_number));
  return {};
}

Result<std::vector<std::string>> list_folder(const fs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(last_error_text());
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // the end, or an entry that cannot be read: stop either way
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

}  // namespace qlm::platform
