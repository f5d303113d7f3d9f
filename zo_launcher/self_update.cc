#include "zo_launcher/self_update.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "zo_launcher/data_lock.h"
#include "zo_launcher/entry.h"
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

constexpr std::string_view kUpdateUnfinished = kLauncherUpdateUnfinished;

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
  std::optional<RestoreMarker> record;       // what the marker names, when it names anything
};

std::optional<RestoreMarker> read_restore_marker(const fs::path& marker) {
  auto text = platform::read_file_if_exists(marker);
  if (!text || !*text) return std::nullopt;
  return parse_restore_marker(**text);
}

// The executable an update of this marker replaced: the one it names, else (a marker of an
// earlier build) the one of the launcher that looks at it.
const fs::path& marked_exe(const MarkerProbe& probe, const fs::path& exe) {
  return probe.record ? probe.record->exe : exe;
}

// Whether two paths name one executable: the same text, or the same file.
bool same_exe_path(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  auto first = platform::file_identity(a.parent_path());
  return first && first == platform::file_identity(b.parent_path()) && a.filename() == b.filename();
}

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
    return {MarkerProbe::State::Left, std::move(*lock), read_restore_marker(marker)};
  }
  if (!file_exists(marker)) return {};
  return {MarkerProbe::State::Held, std::nullopt, read_restore_marker(marker)};
}

// This process's own start confirmation, for its clean-up after a hand-over.
class OwnConfirmation {
 public:
  enum class State { Pending, Written, Failed };

  void note(bool written) {
    {
      std::lock_guard lock(mutex_);
      state_ = written ? State::Written : State::Failed;
    }
    changed_.notify_all();
  }
  void forget() {
    std::lock_guard lock(mutex_);
    state_ = State::Pending;
  }
  // Waits while nothing was tried yet: a window confirms once it exists, which may take long.
  bool wait_until_written() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::Pending; });
    return state_ == State::Written;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Pending;
};

// Never destroyed: a detached clean-up thread may still wait on it while the process exits.
OwnConfirmation& own_confirmation() {
  static OwnConfirmation& confirmation = *new OwnConfirmation;
  return confirmation;
}

// The launcher updates of this process: how many are under way, and whether the process is
// ending (then none begins).
class UpdatesInProgress {
 public:
  bool begin() {
    std::lock_guard lock(mutex_);
    if (ending_) return false;
    ++active_;
    return true;
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      --active_;
    }
    changed_.notify_all();
  }
  void finish_all() {
    std::unique_lock lock(mutex_);
    ending_ = true;
    changed_.wait(lock, [&] { return active_ == 0; });
  }
  bool ending() {
    std::lock_guard lock(mutex_);
    return ending_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int active_ = 0;
  bool ending_ = false;
};

// Never destroyed, as a detached worker may still use it while the process exits.
UpdatesInProgress& updates_in_progress() {
  static UpdatesInProgress& updates = *new UpdatesInProgress;
  return updates;
}

// One launcher update of this process, for as long as the object lives.
class UpdateUnderWay {
 public:
  UpdateUnderWay() : began_(updates_in_progress().begin()) {}
  ~UpdateUnderWay() {
    if (began_) updates_in_progress().end();
  }
  UpdateUnderWay(const UpdateUnderWay&) = delete;
  UpdateUnderWay& operator=(const UpdateUnderWay&) = delete;
  [[nodiscard]] bool began() const { return began_; }

 private:
  bool began_;
};

constexpr std::string_view kClosing = "the launcher is closing";

// Creates or truncates `path` and writes `content`; the system's error text on failure.
Status write_whole_file(const fs::path& path, std::string_view content) {
  return platform::write_whole_file(path, content, 0644, false);
}

bool is_confirmed(const fs::path& confirmation, platform::ProcessId pid, std::string_view version) {
  auto text = read_text_file(confirmation);
  return text && trim_unicode_white_space(*text) == fmt::format("{} {}", pid, version);
}

// Whether a new launcher confirmed its start of `version`, whatever its process id: the swap
// removed every earlier confirmation before the new launcher took the installed path.
bool confirmed_by_any_launcher(const fs::path& data_dir, std::string_view version) {
  auto text = read_text_file(start_confirmation_path(data_dir, version));
  if (!text) return false;
  std::string_view rest = trim_unicode_white_space(*text);
  const std::size_t blank = rest.find(' ');
  return blank != std::string_view::npos && parse_process_id(rest.substr(0, blank)) &&
         rest.substr(blank + 1) == version;
}

// Makes a rename in `folder` survive a power loss; a failure changes nothing of what was done.
void sync_folder_quietly(const fs::path& folder) { (void)platform::sync_folder(folder); }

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
// `kept` is the identity of the copy that the update kept under ".old": no other file is put
// back (nothing when that is not known).
Status restore_locked(const fs::path& data_dir, const fs::path& exe,
                      std::optional<platform::FileIdentity> kept) {
  const fs::path marker = restore_marker_path(data_dir);
  const fs::path failed_exe = with_suffix(exe, ".failed");
  const fs::path old_exe = with_suffix(exe, ".old");
  if (kept && platform::file_identity(old_exe) != kept) {
    return fail(fmt::format("restoring the launcher: {} is not the copy this update kept",
                            old_exe.string()));
  }
  if (!file_exists(marker)) {
    (void)write_whole_file(marker, format_restore_marker({platform::current_process_id(), "",
                                                          platform::file_identity(old_exe), exe}));
  }
  remove_quietly(failed_exe);
  if (file_exists(exe)) {
    if (auto aside = rename_with_retry(exe, failed_exe, platform::keep_copy); !aside) {
      return fail(fmt::format("moving the failed launcher aside: {}", aside.error()));
    }
  }
  fault_seam("restore-kept-failed");
  if (auto restored = rename_with_retry(old_exe, exe); !restored) {
    return fail(fmt::format("restoring the launcher: {}", restored.error()));
  }
  sync_folder_quietly(exe.parent_path());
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
  if (auto linked = platform::keep_copy(exe, old_exe); !linked) {
    remove_quietly(new_exe);
    return fail(fmt::format("could not move the running launcher aside: {}", linked.error()));
  }
  const std::optional<platform::FileIdentity> kept = platform::file_identity(old_exe);
  fault_seam("swap-kept-old");
  // From here until the hand-over is confirmed, the marker says that ".old" is due back; the
  // lock on it says that this launcher is still at work on it. It names this update, and is on
  // disk before the new launcher takes the installed path.
  auto marker_lock = platform::lock_file(marker, false);
  if (!marker_lock || !*marker_lock) {
    remove_quietly(old_exe);
    remove_quietly(new_exe);
    return fail(marker_lock ? std::string(kUpdateUnfinished) : marker_lock.error());
  }
  const RestoreMarker record{platform::current_process_id(), std::string(new_version), kept, exe};
  if (auto written = platform::write_whole_file(marker, format_restore_marker(record), 0644, true);
      !written) {
    remove_quietly(old_exe);
    remove_quietly(new_exe);
    remove_quietly(marker);
    return fail(fmt::format("{}: {}", marker.string(), written.error()));
  }
  sync_folder_quietly(settings.data_dir);
  fault_seam("swap-marked");
  // The staged launcher is on disk before it takes the installed path by one rename.
  if (auto synced = platform::sync_file(new_exe); !synced && file_exists(new_exe)) {
    remove_quietly(old_exe);
    remove_quietly(marker);
    return fail(fmt::format("could not put the new launcher in place: {}", synced.error()));
  }
  if (auto placed = rename_once(new_exe, exe); !placed) {
    remove_quietly(old_exe);
    remove_quietly(marker);
    return fail(fmt::format("could not put the new launcher in place: {}", placed.error()));
  }
  sync_folder_quietly(exe.parent_path());
  fault_seam("swap-placed-new");
  stop_point("swap-placed-new");

  platform::ProcessSpec spec;
  spec.program = exe;
  spec.arguments = {"--after-update", std::string(own_version), "--parent-pid",
                    std::to_string(platform::current_process_id())};
  spec.arguments.insert(spec.arguments.end(), extra_args.begin(), extra_args.end());
  auto child = platform::ChildProcess::start(spec);
  if (!child) {
    auto restored = restore_locked(settings.data_dir, exe, kept);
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
  if (auto restored = restore_locked(settings.data_dir, exe, kept); !restored) {
    return fail(fmt::format("{}; {}", *failure, restored.error()));
  }
  return fail(std::move(*failure));
}

// A launcher found the marker of an update whose launcher ended without finishing it, and holds
// its lock and the change lock: finishes that update at the path the marker names. The update
// stands when the new launcher confirmed its start; else the previous launcher is put back, or
// what the swap had begun before the new launcher took the installed path is dropped. `exe` is
// the finder's own executable, taken for a marker that names none. A restore that fails keeps
// the marker, so the next start tries again.
void finish_interrupted_update(const fs::path& data_dir, const fs::path& exe,
                               const std::optional<RestoreMarker>& record) {
  const fs::path& target = record ? record->exe : exe;
  const fs::path marker = restore_marker_path(data_dir);
  const fs::path old_exe = with_suffix(target, ".old");
  const std::string where = same_exe_path(target, exe) ? "" : fmt::format(" at {}", target.string());
  if (record && !record->version.empty() && confirmed_by_any_launcher(data_dir, record->version)) {
    // The new launcher had proved itself before it was left alone: its update stands.
    remove_quietly(marker);
    remove_quietly(old_exe);
    remove_quietly(with_suffix(target, ".failed"));
    append_log_line(data_dir, fmt::format("kept the launcher update to {}{}: its start was confirmed",
                                          record->version, where));
    return;
  }
  if (!file_exists(old_exe)) {
    remove_quietly(marker);  // the previous launcher was already back in place
    return;
  }
  if (file_exists(with_suffix(target, ".new")) || same_identity(old_exe, target)) {
    remove_quietly(old_exe);  // the swap stopped before the new launcher took the installed path
    remove_quietly(marker);
    return;
  }
  if (auto restored = restore_locked(data_dir, target, record ? record->kept : std::nullopt);
      !restored) {
    append_log_line(data_dir, fmt::format("putting the previous launcher back{}: {}", where, restored.error()));
    append_log_line(data_dir,
                    "keeping the previous launcher copy (.old): an earlier update could not be "
                    "fully undone");
    return;
  }
  append_log_line(data_dir, fmt::format("put the previous launcher back{}: its update was never confirmed", where));
}

// Whether the marker belongs to the hand-over from `parent` to this launcher at `exe`. One
// that names nothing (an earlier build's) is taken for it, as it always was.
bool is_own_hand_over(const MarkerProbe& probe, const fs::path& exe, std::uint32_t parent) {
  return !probe.record || (probe.record->writer == parent && same_exe_path(probe.record->exe, exe));
}

// The new launcher's clean-up after its hand-over; see clean_old_launcher_copies.
void clean_after_hand_over(const fs::path& data_dir, const fs::path& exe, std::uint32_t parent,
                           std::chrono::milliseconds parent_wait) {
  if (!wait_for_process_exit(parent, parent_wait)) return;
  const fs::path marker = restore_marker_path(data_dir);
  // The old process's lock on the marker may outlive its process for a moment; once it is
  // free, this launcher holds it until its own start is confirmed, so that no other launcher
  // takes the update for one whose launcher has gone.
  std::optional<platform::FolderLock> claimed;
  std::optional<RestoreMarker> record;
  const auto give_up_at = std::chrono::steady_clock::now() + parent_wait;
  for (;;) {
    {
      auto data_lock = lock_data_folder(data_dir);
      if (!data_lock) return;
      MarkerProbe probe = probe_restore_marker(data_dir);
      if (probe.state == MarkerProbe::State::None) break;
      if (!is_own_hand_over(probe, exe, parent)) return;  // another launcher's update: not ours
      if (probe.state == MarkerProbe::State::Left) {
        claimed.emplace(std::move(*probe.lock));
        record = std::move(probe.record);
        break;
      }
      // Held: a marker of an earlier build says nothing of its holder, so it is left alone.
      if (!probe.record || std::chrono::steady_clock::now() > give_up_at) return;
    }  // the change lock is let go of while this launcher waits
    std::this_thread::sleep_for(kPollInterval);
  }
  fault_seam("cleanup-claimed");
  // Nothing goes before this launcher has proved itself, with the version the update expects.
  if (!own_confirmation().wait_until_written()) return;
  if (record && !record->version.empty() && record->version != launcher_version()) return;
  auto data_lock = lock_data_folder(data_dir);
  if (!data_lock) return;
  // The marker goes first: once it is gone, nothing puts the previous launcher back.
  if (claimed) remove_quietly(marker);
  fault_seam("cleanup-removed-marker");
  remove_quietly(with_suffix(exe, ".old"));
  fault_seam("cleanup-removed-old");
  remove_quietly(with_suffix(exe, ".failed"));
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
  const UpdateUnderWay under_way;
  if (!under_way.began()) return fail(std::string(kClosing));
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
  const UpdateUnderWay under_way;
  if (!under_way.began()) return fail(std::string(kClosing));
  auto data_lock = lock_data_folder(settings.data_dir);
  if (!data_lock) return fail(data_lock.error());
  return swap_and_hand_over(settings, exe, own_version, new_version, confirm_timeout, extra_args,
                            std::move(*data_lock));
}

Status restore_previous_launcher(const fs::path& data_dir, const fs::path& exe) {
  // A restore must happen even when the lock cannot be had: it then runs without it.
  auto data_lock = lock_data_folder(data_dir);
  return restore_locked(data_dir, exe, std::nullopt);
}

void finish_launcher_updates() { updates_in_progress().finish_all(); }

bool launcher_updates_ending() { return updates_in_progress().ending(); }

std::string format_restore_marker(const RestoreMarker& marker) {
  const std::string kept = marker.kept ? fmt::format("{} {}", marker.kept->device, marker.kept->inode) : "-";
  const std::string& exe = marker.exe.native();
  return fmt::format("pid {}\nversion {}\nkept {}\nexe {} {}\nend\n", marker.writer, marker.version, kept,
                     exe.size(), exe);
}

std::optional<RestoreMarker> parse_restore_marker(std::string_view text) {
  // Takes "{key} " and the rest of the line, or the empty view when the line is not there.
  auto line = [&](std::string_view key, std::string_view& value) {
    if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != ' ') return false;
    text.remove_prefix(key.size() + 1);
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    value = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
  };
  auto number = [](std::string_view digits, std::uint64_t& out) {
    auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return error == std::errc() && at == digits.data() + digits.size() && !digits.empty();
  };
  RestoreMarker marker;
  std::string_view pid, version, kept;
  std::uint64_t value = 0;
  if (!line("pid", pid) || !number(pid, value) || value == 0 || value > 0xFFFF'FFFFu) return std::nullopt;
  marker.writer = static_cast<std::uint32_t>(value);
  if (!line("version", version)) return std::nullopt;
  marker.version = std::string(version);
  if (!line("kept", kept)) return std::nullopt;
  if (kept != "-") {
    const std::size_t blank = kept.find(' ');
    platform::FileIdentity identity;
    if (blank == std::string_view::npos || !number(kept.substr(0, blank), identity.device) ||
        !number(kept.substr(blank + 1), identity.inode)) {
      return std::nullopt;
    }
    marker.kept = identity;
  }
  // "exe {count} {bytes}": the path may hold any byte but NUL, a line end included.
  if (!text.starts_with("exe ")) return std::nullopt;
  text.remove_prefix(4);
  const std::size_t blank = text.find(' ');
  std::uint64_t size = 0;
  if (blank == std::string_view::npos || !number(text.substr(0, blank), size)) return std::nullopt;
  text.remove_prefix(blank + 1);
  if (size == 0 || size > text.size() || text.substr(size) != "\nend\n") return std::nullopt;
  marker.exe = fs::path(std::string(text.substr(0, size)));
  if (!marker.exe.is_absolute()) return std::nullopt;
  return marker;
}

Status check_no_launcher_update_of(const fs::path& data_dir, const fs::path& exe) {
  MarkerProbe probe = probe_restore_marker(data_dir);
  if (probe.state == MarkerProbe::State::None || !same_exe_path(marked_exe(probe, exe), exe)) return {};
  return fail(std::string(kUpdateUnfinished));
}

Status settle_launcher_update(const fs::path& data_dir, const fs::path& exe) {
  MarkerProbe probe = probe_restore_marker(data_dir);
  if (probe.state == MarkerProbe::State::Held) return fail(std::string(kLauncherUpdateUnderWay));
  if (probe.state == MarkerProbe::State::Left) finish_interrupted_update(data_dir, exe, probe.record);
  return {};
}

void forget_own_start_confirmation() { own_confirmation().forget(); }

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
  Status written = error ? fail(platform::system_error_text(error.value()))
                        : write_whole_file(start_confirmation_path(settings.data_dir, version),
                                           fmt::format("{} {}", platform::current_process_id(), version));
  own_confirmation().note(written.has_value());
  return written;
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
  if (parent_pid) {
    clean_after_hand_over(data_dir, exe, *parent_pid, parent_wait);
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
      const bool own = same_exe_path(marked_exe(probe, exe), exe);
      finish_interrupted_update(data_dir, exe, probe.record);
      if (own) return;
      // Another path's update is finished; this launcher's own copies are tidied as usual.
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
