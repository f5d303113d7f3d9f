#include "zo_launcher/self_update.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "zo_launcher/data_lock.h"
#include "zo_launcher/test_seams.h"
#include "zo_launcher/feed_kind.h"
#include "zo_launcher/log.h"
#include "zo_launcher/rollback.h"
#include "zo_launcher/state.h"
#include "zo_launcher/text.h"
#include "zo_launcher/update_check.h"
#include "zo_launcher/version.h"

namespace qlm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kConfirmationPrefix = "launcher-ok-";
constexpr auto kPollInterval = 100ms;
constexpr int kRenameAttempts = 10;
constexpr auto kRenamePause = 200ms;

fs::path restore_marker_path(const fs::path& data_dir) { return data_dir / "launcher-restore-pending"; }

constexpr std::string_view kUpdateUnfinished = "an earlier launcher update is not finished yet";

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool file_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// Whether two paths name one file (a hard link counts), unlike same_file of the self-install,
// which compares canonical paths.
bool same_identity(const fs::path& a, const fs::path& b) {
  auto first = platform::file_identity(a);
  return first && first == platform::file_identity(b);
}

// One rename that replaces an existing file at `to`; the system's error text on failure.
Status rename_once(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) return fail(platform::system_error_text(error.value()));
  return {};
}

// What the restore marker says about the launcher update that wrote it. The launcher that swaps
// holds a lock on the marker until its hand-over is confirmed (it removes the marker first) or
// its restore is over; the kernel drops that lock when the launcher dies.
struct MarkerProbe {
  enum class State {
    None,     // no marker: no update is under way or left unfinished
    Held,     // a running launcher is in the middle of its update: leave everything to it
    Left,     // the launcher that wrote it ended without finishing: the previous one is due back
  } state = State::None;
  std::optional<platform::FolderLock> lock;  // held with `Left`
};

// Looks at the restore marker; call with the data folder's change lock held, so that no other
// launcher can write a new marker meanwhile.
MarkerProbe probe_restore_marker(const fs::path& data_dir) {
  const fs::path marker = restore_marker_path(data_dir);
  if (!file_exists(marker)) return {};
  auto lock = platform::try_lock_existing_file(marker);
  // The writer removes the marker before it lets go of the lock: a marker that is gone once the
  // lock is had (or was refused) was finished with.
  if (lock && *lock) {
    if (!file_exists(marker)) return {};
    return {MarkerProbe::State::Left, std::move(*lock)};
  }
  if (!file_exists(marker)) return {};
  return {MarkerProbe::State::Held, std::nullopt};
}

// Creates or truncates `path` and writes `content`; the system's error text on failure.
Status write_whole_file(const fs::path& path, std::string_view content) {
  return platform::write_whole_file(path, content, 0644, false);
}

bool is_confirmed(const fs::path& confirmation, platform::ProcessId pid, std::string_view version) {
  auto text = read_text_file(confirmation);
  return text && trim_unicode_white_space(*text) == fmt::format("{} {}", pid, version);
}

// Waits for the confirmation of `child`; nothing when it came, else the failure text.
std::optional<std::string> await_confirmation(platform::ChildProcess& child,
                                              const fs::path& confirmation,
                                              std::string_view version,
                                              std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (is_confirmed(confirmation, child.id(), version)) return std::nullopt;
    if (auto ended = child.try_wait(); ended && *ended) {
      return fmt::format("the new launcher ended at once ({})", exit_status_text(**ended));
    }
    if (std::chrono::steady_clock::now() - start > timeout) {
      return fmt::format("the new launcher did not confirm its start within {}s",
                         std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// The file changes of a restore, with the data folder's change lock held by the
// caller. The installed path holds a complete launcher throughout: the rejected one gets its
// second name ".failed" first, then ".old" takes the installed path by one rename.
Status restore_locked(const fs::path& data_dir, const fs::path& exe) {
  const fs::path marker = restore_marker_path(data_dir);
  const fs::path failed_exe = with_suffix(exe, ".failed");
  (void)write_whole_file(marker, "");
  remove_quietly(failed_exe);
  if (file_exists(exe)) {
    if (auto kept = rename_with_retry(exe, failed_exe, platform::keep_copy); !kept) {
      return fail(fmt::format("moving the failed launcher aside: {}", kept.error()));
    }
  }
  fault_seam("restore-kept-failed");
  if (auto restored = rename_with_retry(with_suffix(exe, ".old"), exe); !restored) {
    return fail(fmt::format("restoring the launcher: {}", restored.error()));
  }
  fault_seam("restore-placed-old");
  remove_quietly(marker);
  return {};
}

// The swap and the hand-over, entered with the data folder's change lock held (moved in). The
// lock is let go of once the new launcher runs, before the wait for its confirmation: the new
// launcher takes it for its own work meanwhile. It is taken again for a restore.
Status swap_and_hand_over(const LauncherSettings& settings, const fs::path& exe,
                          std::string_view own_version, std::string_view new_version,
                          std::chrono::milliseconds confirm_timeout,
                          const std::vector<std::string>& extra_args,
                          std::optional<platform::FolderLock> data_lock) {
  const fs::path old_exe = with_suffix(exe, ".old");
  const fs::path new_exe = with_suffix(exe, ".new");
  const fs::path marker = restore_marker_path(settings.data_dir);
  remove_start_confirmations(settings);
  remove_quietly(old_exe);
  // The running launcher keeps its name; ".old" becomes a second name of it.
  if (auto kept = platform::keep_copy(exe, old_exe); !kept) {
    remove_quietly(new_exe);
    return fail(fmt::format("could not move the running launcher aside: {}", kept.error()));
  }
  fault_seam("swap-kept-old");
  // From here until the hand-over is confirmed, the marker says that ".old" is due back; the
  // lock on it says that this launcher is still at work on it.
  auto marker_lock = platform::lock_file(marker, false);
  if (!marker_lock || !*marker_lock) {
    remove_quietly(old_exe);
    remove_quietly(new_exe);
    return fail(marker_lock ? std::string(kUpdateUnfinished) : marker_lock.error());
  }
  fault_seam("swap-marked");
  // One rename puts the new launcher in place of the old one.
  if (auto placed = rename_once(new_exe, exe); !placed) {
    remove_quietly(old_exe);
    remove_quietly(marker);
    return fail(fmt::format("could not put the new launcher in place: {}", placed.error()));
  }
  fault_seam("swap-placed-new");

  platform::ProcessSpec spec;
  spec.program = exe;
  spec.arguments = {"--after-update", std::string(own_version), "--parent-pid",
                    std::to_string(platform::current_process_id())};
  spec.arguments.insert(spec.arguments.end(), extra_args.begin(), extra_args.end());
  auto child = platform::ChildProcess::start(spec);
  if (!child) {
    auto restored = restore_locked(settings.data_dir, exe);
    return fail(fmt::format("the new launcher did not start: {}{}", child.error(),
                            restored ? "" : fmt::format("; {}", restored.error())));
  }
  fault_seam("swap-started-new");
  data_lock.reset();

  auto failure = await_confirmation(*child, start_confirmation_path(settings.data_dir, new_version),
                                    new_version, confirm_timeout);
  if (!failure) {
    child->release();  // the new launcher runs on; it is never waited for
    // Confirmed: the marker goes before its lock is let go of.
    remove_quietly(marker);
    return {};
  }
  (void)child->terminate();
  (void)child->wait();
  if (auto relocked = lock_data_folder(settings.data_dir)) data_lock.emplace(std::move(*relocked));
  remove_start_confirmations(settings);
  if (auto restored = restore_locked(settings.data_dir, exe); !restored) {
    return fail(fmt::format("{}; {}", *failure, restored.error()));
  }
  return fail(std::move(*failure));
}

// An ordinary start found the marker of an update whose launcher ended without finishing it:
// puts the previous launcher back, or drops what the swap had begun before the new launcher
// took the installed path. Runs with the change lock and the marker's lock held.
void finish_interrupted_update(const fs::path& data_dir, const fs::path& exe) {
  const fs::path marker = restore_marker_path(data_dir);
  const fs::path old_exe = with_suffix(exe, ".old");
  if (!file_exists(old_exe)) {
    remove_quietly(marker);  // the previous launcher was already back in place
    return;
  }
  if (file_exists(with_suffix(exe, ".new")) || same_identity(old_exe, exe)) {
    remove_quietly(old_exe);  // the swap stopped before the new launcher took the installed path
    remove_quietly(marker);
    return;
  }
  if (auto restored = restore_locked(data_dir, exe); !restored) {
    append_log_line(data_dir, fmt::format("putting the previous launcher back: {}", restored.error()));
    append_log_line(data_dir,
                    "keeping the previous launcher copy (.old): an earlier update could not be "
                    "fully undone");
    return;
  }
  append_log_line(data_dir, "put the previous launcher back: its update was never confirmed");
}

}  // namespace

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  result += suffix;
  return result;
}

Result<std::optional<Manifest>> check_launcher_update(const LauncherSettings& settings) {
  auto manifest = fetch_manifest(settings, FeedKind::Launcher);
  if (!manifest) return fail(manifest.error());
  InstalledState state = load_installed_state(state_path(settings.data_dir)).value_or(InstalledState{});
  const std::string key = seen_key(FeedKind::Launcher, settings.channel);
  if (is_older_than_seen(state, key, manifest->version, manifest->published_unix)) {
    return std::optional<Manifest>();
  }
  if (!is_newer_version(launcher_version(), manifest->version)) return std::optional<Manifest>();
  if (!manifest->platforms.contains(settings.platform)) return std::optional<Manifest>();
  // No second update before the first is confirmed or undone: a new launcher whose own version
  // is below the list's would otherwise replace itself again, and again.
  if (file_exists(restore_marker_path(settings.data_dir))) return fail(std::string(kUpdateUnfinished));
  return std::optional<Manifest>(std::move(*manifest));
}

Status apply_launcher_update(const LauncherSettings& settings, const Manifest& manifest,
                             std::chrono::milliseconds confirm_timeout,
                             const std::vector<std::string>& extra_args) {
  const fs::path& exe = settings.exe_path;
  const auto decided_on = platform::file_identity(exe);
  auto data_lock = lock_data_folder(settings.data_dir);
  if (!data_lock) return fail(data_lock.error());
  // Another launcher may have updated while this one waited for the lock: decide afresh.
  if (file_exists(restore_marker_path(settings.data_dir))) return fail(std::string(kUpdateUnfinished));
  if (platform::file_identity(exe) != decided_on) {
    return fail(fmt::format("{} was replaced by another launcher meanwhile", exe.string()));
  }
  auto staged = stage_launcher_update(*settings.http_client, manifest, settings.platform, exe);
  if (!staged) return fail(staged.error());
  if (auto handed_over = swap_and_hand_over(settings, exe, launcher_version(), manifest.version,
                                            confirm_timeout, extra_args, std::move(*data_lock));
      !handed_over) {
    return handed_over;
  }
  const fs::path state_file = state_path(settings.data_dir);
  // The new launcher is running by now and may save the state too: load, change and save
  // under the folder's lock so that neither change is lost.
  (void)update_installed_state(state_file, [&](InstalledState& state) {
    note_seen(state, seen_key(FeedKind::Launcher, settings.channel), manifest.version,
              manifest.published_unix);
  });
  return {};
}

Status swap_and_restart_launcher(const LauncherSettings& settings, const fs::path& exe,
                                 std::string_view own_version, std::string_view new_version,
                                 std::chrono::milliseconds confirm_timeout,
                                 const std::vector<std::string>& extra_args) {
  auto data_lock = lock_data_folder(settings.data_dir);
  if (!data_lock) return fail(data_lock.error());
  return swap_and_hand_over(settings, exe, own_version, new_version, confirm_timeout, extra_args,
                            std::move(*data_lock));
}

Status restore_previous_launcher(const fs::path& data_dir, const fs::path& exe) {
  // A restore must happen even when the lock cannot be had: it then runs without it.
  auto data_lock = lock_data_folder(data_dir);
  return restore_locked(data_dir, exe);
}

Status rename_with_retry(const fs::path& from, const fs::path& to) {
  return rename_with_retry(from, to, rename_once);
}

Status rename_with_retry(const fs::path& from, const fs::path& to, const RenameAttempt& attempt) {
  Status result;
  for (int i = 0; i < kRenameAttempts; ++i) {
    result = attempt(from, to);
    if (result) return result;
    std::this_thread::sleep_for(kRenamePause);
  }
  return result;
}

Status confirm_launcher_start(const LauncherSettings& settings, std::string_view version) {
  // A profile whose data folder does not exist yet (a headless start right after an update on
  // a fresh machine) must still be able to confirm, or every update would be rolled back.
  std::error_code error;
  fs::create_directories(settings.data_dir, error);
  if (error) return fail(platform::system_error_text(error.value()));
  return write_whole_file(start_confirmation_path(settings.data_dir, version),
                          fmt::format("{} {}", platform::current_process_id(), version));
}

void remove_start_confirmations(const LauncherSettings& settings) {
  std::error_code error;
  fs::directory_iterator entries(settings.data_dir, error);
  if (error) return;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    // The prefix is ASCII, so comparing the raw name equals comparing its lossy UTF-8 text.
    const fs::path& path = it->path();
    if (!path.filename().native().starts_with(kConfirmationPrefix)) continue;
    std::error_code status_error;
    if (fs::is_directory(fs::symlink_status(path, status_error))) continue;
    remove_quietly(path);
  }
}

void clean_old_launcher_copies(const fs::path& data_dir, const fs::path& exe,
                               std::optional<std::uint32_t> parent_pid,
                               std::chrono::milliseconds parent_wait) {
  const fs::path old_exe = with_suffix(exe, ".old");
  const fs::path failed_exe = with_suffix(exe, ".failed");
  const fs::path marker = restore_marker_path(data_dir);
  if (parent_pid) {
    if (!wait_for_process_exit(*parent_pid, parent_wait)) return;
    auto data_lock = lock_data_folder(data_dir);
    if (!data_lock) return;
    // A marker still held belongs to a later update of another launcher: its files are not ours.
    if (probe_restore_marker(data_dir).state == MarkerProbe::State::Held) return;
    // The marker goes first: once it is gone, nothing puts the previous launcher back.
    remove_quietly(marker);
    fault_seam("cleanup-removed-marker");
    remove_quietly(old_exe);
    fault_seam("cleanup-removed-old");
    remove_quietly(failed_exe);
    return;
  }
  // Without a data folder there is no marker, and no launcher is at work in it. While another
  // launcher changes the folder (an install may take minutes), this start does not wait for it:
  // the copies left behind are tidied by a later start.
  std::optional<platform::FolderLock> data_lock;
  if (file_exists(data_dir)) {
    auto taken = try_lock_data_folder(data_dir);
    if (!taken) return;
    if (!*taken) {
      append_log_line(data_dir, "launcher clean-up skipped: another launcher is at work");
      return;
    }
    data_lock.emplace(std::move(**taken));
    MarkerProbe probe = probe_restore_marker(data_dir);
    if (probe.state == MarkerProbe::State::Held) return;  // that launcher finishes its own update
    if (probe.state == MarkerProbe::State::Left) {
      finish_interrupted_update(data_dir, exe);
      return;
    }
  }
  if (!file_exists(failed_exe)) {
    remove_quietly(old_exe);
  } else if (file_exists(old_exe)) {
    append_log_line(data_dir,
                    "keeping the previous launcher copy (.old): an earlier update could not be "
                    "fully undone");
  }
}

bool process_is_running(std::uint32_t pid) { return platform::process_is_running(pid); }

bool wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (!process_is_running(pid)) return true;
    if (std::chrono::steady_clock::now() - start > timeout) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string exit_status_text(std::uint32_t code) {
  if (code & 0x8000'0000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

}  // namespace qlm
