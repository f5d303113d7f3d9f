// The launcher's replacement of itself. The running executable is never written or deleted:
// the new one is staged beside it as exe + ".new"; ".old" becomes a second name of the running
// one (a hard link, or a copy where the file system has none), one rename puts ".new" in place
// of exe, and exe is started with the hand-over command line
//   exe --after-update {own version} --parent-pid {own pid} {extra arguments...}
// The old process then waits for the start confirmation "launcher-ok-{version}" in the data
// folder, holding "{pid} {version}", which only a working new launcher writes. Without it the
// new process is killed and the previous executable is put back by one rename of ".old" over
// exe (the rejected one stays as exe + ".failed", a second name made first). So the installed
// path holds a complete launcher at every instant, whenever the process is cut off. Every file
// that takes exe's place is on disk before its rename, and the folder after it.
//
// "launcher-restore-pending" in the data folder marks an update that is neither confirmed nor
// undone, and names it (RestoreMarker): the launcher that swapped, the version whose
// confirmation accepts the update, the copy kept under ".old" and the executable's path. The
// swapping launcher writes it before the new launcher takes the installed path and holds a lock
// on it until the hand-over is confirmed (it then removes it) or its restore is over. While it
// exists no further launcher update starts, and the self-install leaves the installed copy
// alone. A marker whose holder has gone is finished by the next launcher that finds it, at
// whatever path it runs: the new launcher's update stands when its confirmation is there, else
// the previous launcher goes back at the path the marker names. The new launcher, once the old
// process has ended, takes the marker's lock over until its own start is confirmed, and only
// then removes the marker, ".old" and ".failed".
//
// Staging, swap, restore and clean-up change files under the data folder's change lock
// (data_lock.h); the old launcher does not hold it while it waits for the confirmation, since
// the new one takes it for its own work meanwhile. The two processes meet only through these
// files and the command line. Nothing here logs except the clean-up's lines; callers show or
// log the error texts as they come.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/http.h"
#include "zo_launcher/records.h"
#include "zo_launcher/result.h"
#include "zo_launcher/settings.h"

namespace qlm {

// Texts of a launcher update that is under way or left unfinished.
inline constexpr std::string_view kLauncherUpdateUnfinished = "an earlier launcher update is not finished yet";
inline constexpr std::string_view kLauncherUpdateUnderWay = "a launcher update is under way: try again once it is over";

// What "launcher-restore-pending" says of the update that wrote it. A marker without these
// (empty, as earlier builds wrote it, or cut short) names no executable: it is taken for the
// executable of whichever launcher finds it.
struct RestoreMarker {
  std::uint32_t writer = 0;  // the process id of the launcher that swapped
  std::string version;       // the version whose start confirmation accepts the update
  std::optional<platform::FileIdentity> kept;  // the previous launcher, kept as exe + ".old"
  std::filesystem::path exe;                   // the executable the update replaced
};

// The marker's text: the lines "pid {}", "version {}", "kept {device} {inode}" (or "kept -"),
// "exe {byte count} {path bytes}" and "end".
[[nodiscard]] std::string format_restore_marker(const RestoreMarker& marker);
// The marker read back; nothing for any other text (an empty marker included).
[[nodiscard]] std::optional<RestoreMarker> parse_restore_marker(std::string_view text);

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
// rollback guard accepts; nothing when there is no update; or the fetch's error text, or
// "an earlier launcher update is not finished yet" when it would offer one while the restore
// marker exists. Reads "state.json", never writes it.
[[nodiscard]] Result<std::optional<Manifest>> check_launcher_update(const LauncherSettings& settings);

// Stages the offered launcher, swaps it in and hands over (see swap_and_restart_launcher), with
// the change lock held from before the staging until the new launcher runs. Having waited for
// the lock it decides afresh: it fails with "an earlier launcher update is not finished yet"
// when the restore marker exists, and with "{exe} was replaced by another launcher meanwhile"
// when exe is no longer the file it was when this call began. After a confirmed hand-over the
// release is recorded in the rollback guard and the caller must end this process; on failure
// the previous launcher is in place and the caller runs on.
[[nodiscard]] Status apply_launcher_update(const LauncherSettings& settings, const Manifest& manifest,
                                           std::chrono::milliseconds confirm_timeout,
                                           const std::vector<std::string>& extra_args);

// Puts exe + ".new" in place of exe, starts it with the hand-over command line (standard input
// from the null device, everything else inherited) and waits up to `confirm_timeout` for its
// confirmation of `new_version`, polling every 100 ms. On success the new process runs on and
// the confirmation file stays. On any failure after the swap the new process is killed, the
// confirmations are removed and the previous executable restored. Takes the change lock itself
// and lets go of it while it waits.
[[nodiscard]] Status swap_and_restart_launcher(const LauncherSettings& settings,
                                               const std::filesystem::path& exe,
                                               std::string_view own_version,
                                               std::string_view new_version,
                                               std::chrono::milliseconds confirm_timeout,
                                               const std::vector<std::string>& extra_args);

// Ends this process's part in launcher updates: no new one begins, and the call returns once the
// one under way, if any, has its outcome (confirmed, or undone by the restore; at most the wait
// for the confirmation later). A window that closes calls it before the process ends, so that
// closing it never cuts a hand-over short.
void finish_launcher_updates();

// Whether finish_launcher_updates was called: the process is about to end.
[[nodiscard]] bool launcher_updates_ending();

// Gives a rejected exe its second name exe + ".failed" (a hard link or a copy) and renames
// exe + ".old" over exe, each tried as rename_with_retry does. The marker
// "launcher-restore-pending" is written first and removed only when both steps succeeded.
// Takes the change lock (and runs without it when it cannot be had).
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
// error text on failure. The outcome is also noted for this process's clean-up after a
// hand-over, which removes nothing before the start is confirmed.
[[nodiscard]] Status confirm_launcher_start(const LauncherSettings& settings, std::string_view version);

// Removes every file in the data folder whose name begins "launcher-ok-". Never fails.
void remove_start_confirmations(const LauncherSettings& settings);

// With a parent id (the new launcher after a hand-over): waits up to `parent_wait` (120 s) for
// that process to end and (as long again) for its lock on the marker of this hand-over to go,
// takes that lock over, waits for this process's own start confirmation, and only then removes
// the marker, exe + ".old" and exe + ".failed". It removes nothing when the old process still
// runs, when the marker belongs to another update, when this start was not confirmed (or
// confirmed another version than the marker's), or when exe is no longer this process's file.
// Without (an ordinary start): leaves everything to a running launcher that holds the marker;
// finishes an update whose launcher ended without finishing it, at the path its marker names
// (the new launcher's update stands when its start was confirmed, else the previous launcher is
// put back; both logged); then removes exe + ".old" unless exe + ".failed" exists, and, when
// ".old" exists, logs why it is kept. All under the change lock; an ordinary start that finds
// another launcher holding it logs that and leaves everything to a later start. Never fails.
void clean_old_launcher_copies(const std::filesystem::path& data_dir,
                               const std::filesystem::path& exe,
                               std::optional<std::uint32_t> parent_pid,
                               std::chrono::milliseconds parent_wait = std::chrono::seconds(120));

// For the self-install and the uninstall, with the change lock held: nothing to do when no
// launcher update of `exe` is under way or left unfinished (a marker naming another
// executable does not count); else kLauncherUpdateUnfinished.
[[nodiscard]] Status check_no_launcher_update_of(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& exe);

// For the uninstall, with the change lock held: finishes a launcher update that was left
// unfinished (as an ordinary start does); kLauncherUpdateUnderWay while a running launcher
// holds its marker.
[[nodiscard]] Status settle_launcher_update(const std::filesystem::path& data_dir,
                                            const std::filesystem::path& exe);

// Forgets this process's own start confirmation (tests of the clean-up only).
void forget_own_start_confirmation();

// Whether a process with this id exists and has not ended.
[[nodiscard]] bool process_is_running(std::uint32_t pid);

// Polls every 100 ms: true once the process has ended or cannot be found, false when it still
// runs after `timeout`.
[[nodiscard]] bool wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds timeout);

// "exit code: {}" in decimal, or with "0x" and lower-case hex digits when bit 31 is set. A
// process ended by a signal has the code 128 + the signal number.
[[nodiscard]] std::string exit_status_text(std::uint32_t code);

}  // namespace qlm
