#include "zo_launcher/state.h"

#include <chrono>
#include <string>

#include "platform/folders.h"
#include "platform/fs.h"

namespace qlm {

Result<InstalledState> load_installed_state(const std::filesystem::path& path) {
  auto bytes = platform::read_file_if_exists(path);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return InstalledState{};
  return read_json_document<InstalledState>(**bytes);
}

namespace {

// Creates the folder of the state file; nothing when `path` has no folder part.
Status create_state_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return {};
  return platform::create_folders(folder);
}

// Two launcher processes may save at nearly the same moment (just after a self-update hands
// over); they share the one temporary name, so one save must not interleave with another's.
// The lock only guards that overlap: a folder that cannot be locked is still saved into.
Result<platform::FolderLock> lock_state_folder(const std::filesystem::path& path) {
  return platform::lock_folder(path.parent_path());
}

// The save itself; the caller holds the folder's lock (or could not take it).
Status save_holding_lock(const std::filesystem::path& path, const InstalledState& state) {
  std::filesystem::path folder = path.parent_path();
  std::filesystem::path temp = path;
  temp.replace_extension("json.tmp");
  std::string text = write_pretty_json(state);
  if (auto written = platform::write_file_synced(temp, text); !written) return written;
  if (auto renamed = platform::rename_path(temp, path); !renamed) return renamed;
  // The new file is in place and every reader sees it; flushing the folder makes the rename
  // survive a power loss. Its failure cannot undo the save, so it is not reported as one.
  (void)platform::sync_folder(folder);
  return {};
}

}  // namespace

Status save_installed_state(const std::filesystem::path& path, const InstalledState& state) {
  if (auto made = create_state_folder(path); !made) return made;
  auto lock = lock_state_folder(path);
  return save_holding_lock(path, state);
}

Status update_installed_state(const std::filesystem::path& path,
                              const std::function<void(InstalledState&)>& change) {
  if (auto made = create_state_folder(path); !made) return made;
  auto lock = lock_state_folder(path);
  InstalledState state = load_installed_state(path).value_or(InstalledState{});
  change(state);
  return save_holding_lock(path, state);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  // duration_cast truncates towards zero, so the last second before 1970 reads as 0 too.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch());
  return seconds.count() < 0 ? 0 : static_cast<std::uint64_t>(seconds.count());
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace qlm
