// The start-up sequence: once the options are scanned and the settings built, it runs exactly one
// mode (the uninstall, the headless run or the window) on the main thread, after the clean-up of
// old launcher copies, and gives the process's exit code.
//
// After a self-update ("--after-update") the clean-up waits in a background thread for the
// previous launcher to end; a headless run joins that thread before the process ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "zo_launcher/entry.h"
#include "zo_launcher/settings.h"

namespace qlm {

// Runs the mode the options select and gives the exit code: 0 or 1, or the headless run's code.
[[nodiscard]] int run_startup(const LaunchOptions& options, LauncherSettings settings,
                              std::span<const std::string_view> args);

// What the after-update thread works on: its own copies, shared with nothing.
struct AfterUpdateJob {
  std::filesystem::path data_dir;
  std::filesystem::path exe;
  std::optional<std::uint32_t> parent_pid;
};

// Body of the after-update thread: waits for the previous launcher to end, then removes the
// copies it left behind.
void finish_update_in_background(AfterUpdateJob job);

// The self-install step of a window start: true when this process must end now because a fresh
// installed copy was started in its place (whether that start succeeded is not reported); false
// when the window opens from the running copy (after "install: {} (running from {})" on standard
// error when the self-install failed).
[[nodiscard]] bool hand_over_to_installed_copy(const LauncherSettings& settings);

}  // namespace qlm
