// The single-instance handshake. The launcher that owns the window names itself in
// data_dir/"launcher.pid"; a second window start that finds a live launcher there writes
// data_dir/"launcher.focus" with that process id and waits for the running launcher's focus
// watcher to delete it (the deletion is the answer). No lock guards either file.
#pragma once

#include <chrono>
#include <filesystem>

namespace qlm {

inline constexpr std::chrono::seconds kInstanceAnswerWait{3};

// Writes "launcher.pid" with the own process id (creating the data folder) and deletes a stale
// "launcher.focus". Every failure is ignored.
void write_pid_file(const std::filesystem::path& data_dir);

// Deletes "launcher.pid" when it still holds the own process id. Every failure is ignored.
void remove_own_pid_file(const std::filesystem::path& data_dir);

// Asks the launcher named in "launcher.pid" to show its window: true when it answered within
// `wait`; false in every other case (no live launcher there, any failure, or the time-out, which
// is logged and removes the request again).
[[nodiscard]] bool ask_running_instance(const std::filesystem::path& data_dir, std::chrono::milliseconds wait);

}  // namespace qlm
