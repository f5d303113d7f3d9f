// The start-up sequence: after the settings are built, runs exactly one mode (uninstall,
// headless run or window) and gives the process's exit code.
#pragma once

#include <span>
#include <string_view>

#include "zo_launcher/entry.h"
#include "zo_launcher/settings.h"

namespace qlm {

[[nodiscard]] int run_startup(const LaunchOptions& options, LauncherSettings settings,
                              std::span<const std::string_view> args);

}  // namespace qlm
