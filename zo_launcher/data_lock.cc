/*
 * Locates "data.lock" in the data folder and takes it after creating the folder. lock_data_folder
 * first tries without waiting, and only when another holder exists logs once and blocks.
 */
#include "zo_launcher/data_lock.h"

#include <fmt/format.h>

#include "platform/folders.h"
#include "zo_launcher/log.h"

namespace qlm {

std::filesystem::path data_lock_path(const std::filesystem::path& data_dir) {
  return data_dir / "data.lock";
}

Result<std::optional<platform::FolderLock>> try_lock_data_folder(
    const std::filesystem::path& data_dir) {
  if (auto made = platform::create_folders(data_dir); !made) {
    return fail(fmt::format("{}: {}", data_dir.string(), made.error()));
  }
  // With false the call does not wait: an empty optional means another launcher holds the lock.
  return platform::lock_file(data_lock_path(data_dir), false);
}

Result<platform::FolderLock> lock_data_folder(const std::filesystem::path& data_dir) {
  auto taken = try_lock_data_folder(data_dir);
  if (!taken) return fail(std::move(taken.error()));
  if (*taken) return std::move(**taken);
  append_log_line(data_dir, "waiting for another launcher to finish");
  // With true the call blocks until the lock is free, and its result is then dereferenced as a
  // held lock.
  auto waited = platform::lock_file(data_lock_path(data_dir), true);
  if (!waited) return fail(std::move(waited.error()));
  return std::move(**waited);
}

}  // namespace qlm
