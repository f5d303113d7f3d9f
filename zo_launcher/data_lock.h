// The data folder's change lock, "data.lock" in the data folder: one exclusive lock that every
// change of the game folders and of the launcher's own files is made under (recovery, install,
// repair, pruning, launcher staging, swap, restore and clean-up, uninstall), so that launchers
// started together never change the folder at the same time. The kernel releases the lock when
// its holder ends, so a crash leaves no stale lock. A launcher that waited for it decides afresh
// from "state.json" and the folders. Never hold it across a wait on another process that may
// need it (the old launcher waiting for the new one's start confirmation), and never take it
// twice on one thread: a second taker in the same process waits like another process.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/fs.h"
#include "zo_launcher/result.h"

namespace qlm {

// "data.lock" in `data_dir`.
[[nodiscard]] std::filesystem::path data_lock_path(const std::filesystem::path& data_dir);

// Takes the change lock of `data_dir` only when no other launcher holds it (nothing when one
// does), creating the folder and the lock file when missing.
[[nodiscard]] Result<std::optional<platform::FolderLock>> try_lock_data_folder(
    const std::filesystem::path& data_dir);

// Takes the change lock of `data_dir`, creating the folder and the lock file when missing. When
// another launcher holds it, logs "waiting for another launcher to finish" once and waits. The
// error is "{path}: {system's error text}".
[[nodiscard]] Result<platform::FolderLock> lock_data_folder(const std::filesystem::path& data_dir);

}  // namespace qlm
