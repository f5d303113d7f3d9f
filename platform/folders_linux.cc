#include "platform/folders.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "platform/error.h"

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

}  // namespace

void set_folder_op_hook(FolderOpHook hook) { folder_op_hook() = std::move(hook); }

EntryKind entry_kind(const fs::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return EntryKind::Missing;
  return S_ISDIR(info.st_mode) ? EntryKind::Folder : EntryKind::Other;
}

Status remove_tree(const fs::path& path) {
  if (auto hooked = before(FolderOp::Remove, path, {}); !hooked) return hooked;
  std::error_code ec;
  // remove_all removes a link itself, never what it points to.
  fs::remove_all(path, ec);
  if (ec) return fail(system_error_text(ec.value()));
  after(FolderOp::Remove, path, {});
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
