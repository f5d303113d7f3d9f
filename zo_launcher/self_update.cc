#include "zo_launcher/self_update.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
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

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool file_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// One rename that replaces an existing file at `to`; the system's error text on failure.
Status rename_once(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) return fail(platform::system_error_text(error.value()));
  return {};
}

// Creates or truncates `path` and writes `content`; the system's error text on failure.
Status write_whole_file(const fs::path& path, std::string_view content) {
  return platform::write_whole_file(path, content, 0644, false);
}

// The whole file as UTF-8 text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto content = platform::read_file_if_exists(path);
  if (!content || !*content || !is_valid_utf8(**content)) return std::nullopt;
  return std::move(**content);
}

bool is_confirmed(const fs::path& confirmation, platform::ProcessId pid, std::string_view version) {
  auto text = read_utf8_file(confirmation);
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
  return std::optional<Manifest>(std::move(*manifest));
}

Status apply_launcher_update(const LauncherSettings& settings, const Manifest& manifest,
                             std::chrono::milliseconds confirm_timeout,
                             const std::vector<std::string>& extra_args) {
  auto staged = stage_launcher_update(*settings.http_client, manifest, settings.platform,
                                      settings.exe_path);
  if (!staged) return fail(staged.error());
  if (auto handed_over = swap_and_restart_launcher(settings, settings.exe_path, launcher_version(),
                                                   manifest.version, confirm_timeout, extra_args);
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
  const fs::path old_exe = with_suffix(exe, ".old");
  const fs::path new_exe = with_suffix(exe, ".new");
  remove_start_confirmations(settings);
  remove_quietly(old_exe);
  if (auto moved = rename_once(exe, old_exe); !moved) {
    remove_quietly(new_exe);
    return fail(fmt::format("could not move the running launcher aside: {}", moved.error()));
  }
  if (auto placed = rename_once(new_exe, exe); !placed) {
    (void)rename_once(old_exe, exe);
    return fail(fmt::format("could not put the new launcher in place: {}", placed.error()));
  }

  platform::ProcessSpec spec;
  spec.program = exe;
  spec.arguments = {"--after-update", std::string(own_version), "--parent-pid",
                    std::to_string(platform::current_process_id())};
  spec.arguments.insert(spec.arguments.end(), extra_args.begin(), extra_args.end());
  auto child = platform::ChildProcess::start(spec);
  if (!child) {
    auto restored = restore_previous_launcher(settings.data_dir, exe);
    return fail(fmt::format("the new launcher did not start: {}{}", child.error(),
                            restored ? "" : fmt::format("; {}", restored.error())));
  }

  auto failure = await_confirmation(*child, start_confirmation_path(settings.data_dir, new_version),
                                    new_version, confirm_timeout);
  if (!failure) {
    child->release();  // the new launcher runs on; it is never waited for
    return {};
  }
  (void)child->terminate();
  (void)child->wait();
  remove_start_confirmations(settings);
  if (auto restored = restore_previous_launcher(settings.data_dir, exe); !restored) {
    return fail(fmt::format("{}; {}", *failure, restored.error()));
  }
  return fail(std::move(*failure));
}

Status restore_previous_launcher(const fs::path& data_dir, const fs::path& exe) {
  const fs::path marker = restore_marker_path(data_dir);
  const fs::path failed_exe = with_suffix(exe, ".failed");
  (void)write_whole_file(marker, "");
  remove_quietly(failed_exe);
  if (file_exists(exe)) {
    if (auto moved = rename_with_retry(exe, failed_exe); !moved) {
      return fail(fmt::format("moving the failed launcher aside: {}", moved.error()));
    }
  }
  if (auto restored = rename_with_retry(with_suffix(exe, ".old"), exe); !restored) {
    return fail(fmt::format("restoring the launcher: {}", restored.error()));
  }
  remove_quietly(marker);
  return {};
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
    remove_quietly(failed_exe);
    remove_quietly(marker);
    remove_quietly(old_exe);
    return;
  }
  if (!file_exists(failed_exe) && !file_exists(marker)) {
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
