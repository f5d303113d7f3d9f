// Mount points as the Linux implementation of the folder facilities tells them (internal to this
// folder; nothing above the platform layer includes it).
//
// A mount point is told by the mount itself: the mount-root attribute or the mount id that
// statx reports. A device number alone says nothing: an overlay file system whose layers sit on
// different file systems reports the device of the layer for each plain file. Only on a kernel
// that reports neither (before 5.8) does a device that differs from the folder's make the entry
// a candidate, which the system's mount table then confirms or refutes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

namespace qlm::platform::mounts {

// The mount that holds an open folder.
struct FolderMount {
  std::uint64_t id = 0;
  bool has_id = false;  // false on kernels that do not report mount ids
  dev_t device = 0;
};

// What an entry is, told without following it or anything below it.
struct EntryFacts {
  mode_t mode = 0;           // the entry's own type (a symbolic link is a link)
  bool mount_point = false;  // the root of another mount: a folder or a bind-mounted file
};

// The mount of the open folder `fd`; the error is the errno value.
[[nodiscard]] std::expected<FolderMount, int> mount_of(int fd);

// Whether two open folders sit on the same mount.
[[nodiscard]] bool same_mount(const FolderMount& a, const FolderMount& b);

// Looks at `name` in the open folder `dir_fd` (or at a path, with AT_FDCWD), whose mount is
// `folder`. The error is the errno value (ENOENT for an entry that is gone).
[[nodiscard]] std::expected<EntryFacts, int> look_at(int dir_fd, const char* name,
                                                     const FolderMount& folder);

// Whether the system's mount table (/proc/self/mountinfo) lists `path` (absolute, as this process
// sees it) as a mount point; nothing when the table cannot be read.
[[nodiscard]] std::expected<bool, int> listed_as_mount_point(const std::string& path);

}  // namespace qlm::platform::mounts
