// The installed-state file, "state.json" in the data folder: what the launcher has installed and
// what it has learnt from the update feed. The file is only ever replaced whole: a save writes
// "state.json.tmp", flushes it to disk, renames it over "state.json" and syncs the folder, so a
// crash or a power loss leaves either the old or the new file, never a part of one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "zo_launcher/records.h"
#include "zo_launcher/result.h"

namespace qlm {

// The record in the state file at `path`. A missing file or folder gives the empty record; other
// read failures give "{path}: {system's error text}"; unreadable content gives the JSON reader's
// message (an "invalid data" error). Callers treat any error as the empty record.
[[nodiscard]] Result<InstalledState> load_installed_state(const std::filesystem::path& path);

// Writes `state` to `path` in the pretty JSON form, creating missing parent folders. On failure
// the previous file at `path` is untouched; a failed rename leaves the complete new content in
// the ".json.tmp" sibling. The error text is the system's. Saves of one folder by several
// processes take turns; the later save wins.
[[nodiscard]] Status save_installed_state(const std::filesystem::path& path,
                                          const InstalledState& state);

// Loads the record at `path` (an unreadable file counts as the empty record), applies `change`
// and saves the result, holding the folder's lock from the load to the rename, so that a change
// made meanwhile by another launcher process (the two overlap just after a self-update) is never
// lost. The error text is the save's.
[[nodiscard]] Status update_installed_state(const std::filesystem::path& path,
                                            const std::function<void(InstalledState&)>& change);

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated; 0 when the clock reads an earlier time.
[[nodiscard]] std::uint64_t unix_now();

// The same for a given time.
[[nodiscard]] std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);

}  // namespace qlm
