// The "--headless" mode: the window's first steps and its Play button run on the main thread
// without a window (recovery, launcher check and self-update, game check, install, start and
// first-start watch), reported line by line on standard output and ended with an exit code.
// Nothing goes to standard error and nothing is logged here.
#pragma once

#include "zo_launcher/settings.h"

namespace qlm {

// Exit codes of the headless run.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNothingAvailable = 2;  // check failed, or offline with nothing installed
inline constexpr int kExitInstallFailed = 3;     // the install failed, nothing usable installed
inline constexpr int kExitStartFailed = 4;       // the start failed or the first start ended at once
inline constexpr int kExitHandedOver = 5;        // a newer launcher took over
inline constexpr int kExitLauncherTooOld = 6;    // the game needs a newer launcher

// Runs the cycle; `play` is false for "--no-play". Gives one of the exit codes above.
[[nodiscard]] int run_headless(const LauncherSettings& settings, bool play);

}  // namespace qlm
