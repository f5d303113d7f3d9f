#include "zo_launcher/system_integration.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "zo_launcher/data_lock.h"
#include "zo_launcher/install.h"
#include "zo_launcher/log.h"
#include "zo_launcher/self_update.h"
#include "zo_launcher/text.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

// The path as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string display_text(const fs::path& path) { return utf8_lossy(path.native()); }

std::string error_text(const std::error_code& ec) { return platform::system_error_text(ec.value()); }

// Whether anything (a file, a folder, a link, even a broken one) is at `path`.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Copies the running executable to `to` and flushes the copy, so a crash after the renames that
// follow never leaves a truncated launcher in place.
Status copy_launcher(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(fmt::format("copying the launcher: {}", error_text(ec)));
  if (auto synced = platform::sync_file(to); !synced) {
    return fail(fmt::format("copying the launcher: {}", synced.error()));
  }
  return {};
}

}  // namespace

std::vector<fs::path> shortcut_paths() {
  std::vector<fs::path> paths;
  const std::string name = platform::shortcut_file_name(kTitle);
  if (auto menu = platform::applications_folder()) paths.push_back(*menu / name);
  if (auto desktop = platform::desktop_folder()) paths.push_back(*desktop / name);
  return paths;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  fs::path canonical_a = fs::canonical(a, ec);
  if (ec) return false;
  fs::path canonical_b = fs::canonical(b, ec);
  if (ec) return false;
  return canonical_a == canonical_b;
}

Status set_uninstall_value(platform::UninstallEntry& key, std::string_view name, std::string_view text) {
  if (auto set = key.set_text(name, text); !set) return fail(fmt::format("uninstall entry: {}", set.error()));
  return {};
}

Status register_installation(const fs::path& installed) {
  const std::optional<fs::path> menu = platform::applications_folder();
  for (const fs::path& path : shortcut_paths()) {
    if (entry_exists(path)) continue;  // the user's shortcut, whatever it points to, stays
    const fs::path folder = path.parent_path();
    std::error_code ec;
    if (menu && folder == *menu) {
      // A fresh account often has no applications folder yet; desktop-entry installers make it.
      if (auto made = platform::create_folders(folder); !made) {
        return fail(fmt::format("shortcut {}: {}", display_text(path), made.error()));
      }
    } else if (!fs::is_directory(folder, ec)) {
      // Many accounts have no desktop folder: no desktop shortcut then, and no error.
      append_log_line(installed.parent_path(),
                      fmt::format("no desktop shortcut: the desktop folder {} does not exist",
                                  display_text(folder)));
      continue;
    }
    auto shortcut = platform::build_shortcut(kTitle, installed);
    if (!shortcut) return fail(fmt::format("shortcut: {}", shortcut.error()));
    if (auto written = platform::write_shortcut(*shortcut, path); !written) {
      return fail(fmt::format("shortcut {}: {}", display_text(path), written.error()));
    }
  }
  auto key = platform::UninstallEntry::create(kTitle);
  if (!key) return fail(fmt::format("uninstall entry: {}", key.error()));
  const std::string installed_text = display_text(installed);
  const std::string values[][2] = {
      {"DisplayName", std::string(kTitle)},
      {"DisplayIcon", installed_text},
      {"DisplayVersion", std::string(launcher_version())},
      {"Publisher", std::string(kTitle)},
      {"InstallLocation", display_text(installed.parent_path())},
      {"UninstallString", fmt::format("\"{}\" --uninstall", installed_text)},
  };
  for (const auto& [name, text] : values) {
    if (auto set = set_uninstall_value(*key, name, text); !set) return set;
  }
  for (std::string_view name : {"NoModify", "NoRepair"}) {
    if (auto set = key->set_number(name, 1); !set) return fail(set.error());
  }
  return {};
}

Result<std::optional<fs::path>> install_self(const LauncherSettings& settings, const fs::path& exe) {
  const fs::path installed = installed_launcher_path(settings.data_dir);
  if (same_file(exe, installed)) {
    (void)register_installation(installed);
    return std::optional<fs::path>();
  }
  std::error_code ec;
  fs::create_directories(settings.data_dir, ec);
  if (ec) return fail(fmt::format("{}: {}", display_text(settings.data_dir), error_text(ec)));
  // The staged ".new" and ".old" are the names a launcher update uses too: one at a time.
  auto lock = lock_data_folder(settings.data_dir);
  if (!lock) return fail(lock.error());
  // An update of the installed launcher that is under way or unfinished owns it and its ".old".
  if (auto free = check_no_launcher_update_of(settings.data_dir, installed); !free) return fail(free.error());

  const fs::path fresh = with_suffix(installed, ".new");
  if (auto copied = copy_launcher(exe, fresh); !copied) return fail(copied.error());

  // The previous launcher keeps a second name under ".old" and the copy takes its place by one
  // rename, so the installed path never stands empty, whenever the process may end.
  if (entry_exists(installed)) {
    const fs::path old = with_suffix(installed, ".old");
    fs::remove(old, ec);
    if (auto kept = platform::keep_copy(installed, old); !kept) {
      fs::remove(fresh, ec);
      return fail(fmt::format("replacing the installed launcher: {}", kept.error()));
    }
  }
  fs::rename(fresh, installed, ec);
  if (ec) return fail(fmt::format("installing the launcher: {}", error_text(ec)));
  (void)platform::sync_folder(settings.data_dir);

  if (auto registered = register_installation(installed); !registered) return fail(registered.error());
  return std::optional<fs::path>(installed);
}

Result<std::string> run_uninstall(const LauncherSettings& settings) {
  // The removal waits for a launcher that is installing and goes under the change lock; a data
  // folder that is not there is not made for it. Without the lock (its file cannot be made) no
  // other launcher can change the folder either, so the removal goes on.
  std::error_code ec;
  std::optional<Result<platform::FolderLock>> lock;
  if (fs::is_directory(settings.data_dir, ec)) lock.emplace(lock_data_folder(settings.data_dir));
  if (is_game_running(settings)) return fail("close the game first");
  const fs::path installed = installed_launcher_path(settings.data_dir);
  // A launcher update is finished first (its previous launcher back, or the new one kept), so
  // that the launcher that stays is a whole one; one under way is waited out by the user.
  if (auto settled = settle_launcher_update(settings.data_dir, installed); !settled) {
    return fail(settled.error());
  }

  for (const fs::path& path : shortcut_paths()) fs::remove(path, ec);
  (void)platform::delete_uninstall_entry(kTitle);

  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(settings.data_dir, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
  }
  const fs::path lock_file = data_lock_path(settings.data_dir);
  for (const fs::directory_entry& entry : entries) {
    if (same_file(entry.path(), installed) || entry.path().filename() == lock_file.filename()) continue;
    // A folder goes with everything in it, anything else (a link too) as a single entry; a
    // mounted folder or file stays where it is, with its content.
    (void)platform::remove_tree(entry.path());
  }
  // The lock file goes last, while it is still held: a launcher that waits for it finds it gone
  // and takes a new one (lock_data_folder never holds a lock file that is no longer in place).
  fs::remove(lock_file, ec);
  return fmt::format("{} was removed. You can delete the folder {} now.", kTitle,
                     display_text(settings.data_dir));
}

}  // namespace qlm
