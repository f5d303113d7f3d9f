// The launcher's replacement of itself. The running executable is never written or deleted:
// the new one is staged beside it as exe + ".new", the running one is renamed to exe + ".old",
// ".new" takes its place and is started with the hand-over command line
//   exe --after-update {own version} --parent-pid {own pid} {extra arguments...}
// The old process then waits for the start confirmation "launcher-ok-{version}" in the data
// folder, holding "{pid} {version}", which only a working new launcher writes. Without it the
// new process is killed and the previous executable is put back (the rejected one stays as
// exe + ".failed"; "launcher-restore-pending" in the data folder marks a restore that has not
// finished). The new launcher removes ".old", ".failed" and the marker once the old process has
// ended; an ordinary start removes ".old" unless an earlier update could not be fully undone.
//
// The two processes meet only through these files and the command line. Nothing here logs
// except the clean-up's one line; callers show or log the error texts as they come.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "zo_launcher/records.h"
#include "zo_launcher/result.h"
#include "zo_launcher/settings.h"

namespace qlm {

// Largest launcher download and largest executable taken from a launcher archive (bytes).
inline constexpr std::uint64_t kLauncherSizeLimit = 209'715'200;

// The path with `suffix` appended to its whole text; no extension is replaced
// ("Quellmoor" + ".new" is "Quellmoor.new", "Quellmoor.exe" + ".new" is "Quellmoor.exe.new").
[[nodiscard]] std::filesystem::path with_suffix(const std::filesystem::path& path,
                                                std::string_view suffix);

// The byte limits of a staging; tests lower them to stay small.
struct StagingLimits {
  std::uint64_t download = kLauncherSizeLimit;  // the asset's announced size
  std::uint64_t binary = kLauncherSizeLimit;    // the executable taken from an archive
};

// Downloads this platform's launcher asset into exe + ".download", checks size and SHA-256, and
// leaves the new executable, mode 0755, as exe + ".new" (the result). The asset is the bare
// executable, or a gzip-compressed tar (address ending ".tar.gz" or ".tgz", query included)
// from which only the top-level entry named like exe is taken. On failure nothing of this step
// remains beside exe: no ".download", no ".new", no extraction folder exe + ".new.staging".
[[nodiscard]] Result<std::filesystem::path> stage_launcher_update(
    platform::HttpClient& http_client, const Manifest& manifest, std::string_view platform,
    const std::filesystem::path& exe, const StagingLimits& limits = {});

// The launcher list when it offers a launcher newer than this one for this platform that the
// rollback guard accepts; nothing when there is no update; or the fetch's error text. Reads
// "state.json", never writes it.
[[nodiscard]] Result<std::optional<Manifest>> check_launcher_update(const LauncherSettings& settings);

// Stages the offered launcher, swaps it in and hands over (see swap_and_restart_launcher). After
// a confirmed hand-over the release is recorded in the rollback guard and the caller must end
// this process; on failure the previous launcher is back in place and the caller runs on.
[[nodiscard]] Status apply_launcher_update(const LauncherSettings& settings, const Manifest& manifest,
                                           std::chrono::milliseconds confirm_timeout,
                                           const std::vector<std::string>& extra_args);

// Puts exe + ".new" in place of exe, starts it with the hand-over command line (standard input
// from the null device, everything else inherited) and waits up to `confirm_timeout` for its
// confirmation of `new_version`, polling every 100 ms. On success the new process runs on and
// the confirmation file stays. On any failure after the swap the new process is killed, the
// confirmations are removed and the previous executable restored.
[[nodiscard]] Status swap_and_restart_launcher(const LauncherSettings& settings,
                                               const std::filesystem::path& exe,
                                               std::string_view own_version,
                                               std::string_view new_version,
                                               std::chrono::milliseconds confirm_timeout,
                                               const std::vector<std::string>& extra_args);

// Moves a rejected exe aside to exe + ".failed" and renames exe + ".old" back to exe, each with
// rename_with_retry. The marker "launcher-restore-pending" is written first and removed only
// when both renames succeeded.
[[nodiscard]] Status restore_previous_launcher(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& exe);

// A rename that replaces an existing target, tried up to 10 times with 200 ms after each failed
// attempt; the system's error text of the last attempt when all failed.
[[nodiscard]] Status rename_with_retry(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// The same with another single rename attempt (nothing or the system's error text): a seam
// through which a test injects a rename that keeps failing.
using RenameAttempt =
    std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>;
[[nodiscard]] Status rename_with_retry(const std::filesystem::path& from,
                                       const std::filesystem::path& to,
                                       const RenameAttempt& attempt);

// Writes the start confirmation data_dir/"launcher-ok-{version}" holding "{own pid} {version}"
// (no line end), creating the data folder with its parents when it is missing. The system's
// error text on failure.
[[nodiscard]] Status confirm_launcher_start(const LauncherSettings& settings, std::string_view version);

// Removes every file in the data folder whose name begins "launcher-ok-". Never fails.
void remove_start_confirmations(const LauncherSettings& settings);

// With a parent id (the new launcher after a hand-over): waits up to `parent_wait` (120 s) for
// that process to end, then removes exe + ".failed", the restore marker and exe + ".old"; removes
// nothing when it still runs. Without (an ordinary start): removes exe + ".old" unless
// exe + ".failed" or the marker exists; then, when ".old" exists, logs why it is kept. Never fails.
void clean_old_launcher_copies(const std::filesystem::path& data_dir,
                               const std::filesystem::path& exe,
                               std::optional<std::uint32_t> parent_pid,
                               std::chrono::milliseconds parent_wait = std::chrono::seconds(120));

// Whether a process with this id exists and has not ended.
[[nodiscard]] bool process_is_running(std::uint32_t pid);

// Polls every 100 ms: true once the process has ended or cannot be found, false when it still
// runs after `timeout`.
[[nodiscard]] bool wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds timeout);

// "exit code: {}" in decimal, or with "0x" and lower-case hex digits when bit 31 is set. A
// process ended by a signal has the code 128 + the signal number.
[[nodiscard]] std::string exit_status_text(std::uint32_t code);

}  // namespace qlm
