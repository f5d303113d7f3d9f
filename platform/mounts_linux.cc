#include "platform/mounts_linux.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace qlm::platform::mounts {
namespace {

constexpr unsigned kWanted = STATX_TYPE | STATX_MNT_ID;

dev_t device_of(const struct statx& info) { return makedev(info.stx_dev_major, info.stx_dev_minor); }

// The absolute path of `name` in the open folder `dir_fd` (or of `name` itself with AT_FDCWD).
std::expected<std::string, int> path_of(int dir_fd, const char* name) {
  std::string_view entry = name;
  std::string folder;
  if (dir_fd == AT_FDCWD) {
    if (entry.starts_with('/')) return std::string(entry);
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return std::unexpected(errno);
    folder = buffer;
  } else {
    std::string link = "/proc/self/fd/" + std::to_string(dir_fd);
    folder.resize(4096);
    ssize_t n = ::readlink(link.c_str(), folder.data(), folder.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) == folder.size()) return std::unexpected(ENAMETOOLONG);
    folder.resize(static_cast<std::size_t>(n));
  }
  if (!folder.ends_with('/')) folder += '/';
  return folder + std::string(entry);
}

// A mount table field with its octal escapes (\040 for a blank, \011, \012, \134) undone.
std::string unescape_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto digit = [](char c) { return c >= '0' && c <= '7'; };
      if (digit(field[i + 1]) && digit(field[i + 2]) && digit(field[i + 3])) {
        out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::expected<FolderMount, int> mount_of(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, kWanted, &info) != 0) return std::unexpected(errno);
  FolderMount mount;
  mount.has_id = (info.stx_mask & STATX_MNT_ID) != 0;
  mount.id = info.stx_mnt_id;
  mount.device = device_of(info);
  return mount;
}

bool same_mount(const FolderMount& a, const FolderMount& b) {
  if (a.has_id && b.has_id) return a.id == b.id;
  // Folders report their own file system's device, an overlay's included.
  return a.device == b.device;
}

std::expected<EntryFacts, int> look_at(int dir_fd, const char* name, const FolderMount& folder) {
  struct statx info {};
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWanted, &info) != 0) {
    return std::unexpected(errno);
  }
  EntryFacts facts;
  facts.mode = info.stx_mode;
  if (S_ISLNK(info.stx_mode)) return facts;
  if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    facts.mount_point = (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else if (folder.has_id && (info.stx_mask & STATX_MNT_ID) != 0) {
    facts.mount_point = info.stx_mnt_id != folder.id;
  } else if (device_of(info) != folder.device) {
    // An older kernel: another device may be a mount point or a plain file of an overlay's
    // layer; the mount table tells. When it cannot be read, the entry counts as a mount point.
    auto path = path_of(dir_fd, name);
    auto listed = path ? listed_as_mount_point(*path) : std::expected<bool, int>(true);
    facts.mount_point = !listed || *listed;
  }
  return facts;
}

std::expected<bool, int> listed_as_mount_point(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> table(std::fopen("/proc/self/mountinfo", "re"),
                                                       &std::fclose);
  if (!table) return std::unexpected(errno);
  std::string wanted = path;
  while (wanted.size() > 1 && wanted.ends_with('/')) wanted.pop_back();
  char* line = nullptr;
  std::size_t capacity = 0;
  bool found = false;
  while (!found && ::getline(&line, &capacity, table.get()) >= 0) {
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    std::string_view rest = line;
    for (int field = 0; field < 4 && !rest.empty(); ++field) {
      std::size_t blank = rest.find(' ');
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    std::string_view point = rest.substr(0, rest.find(' '));
    found = !point.empty() && unescape_field(point) == wanted;
  }
  std::free(line);
  return found;
}

}  // namespace qlm::platform::mounts
