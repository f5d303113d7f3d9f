/*
 * Runs the launcher's background work on its own thread: it first recovers an interrupted install
 * and offers the launcher's own update, then reports a game update check and serves the window's
 * commands one at a time until the command channel ends. Every outcome goes back as a WorkerEvent
 * through post_event, which sends it and then asks the window to repaint so that its loop wakes
 * and reads it. Installs and repairs forward their stage and progress reports the same way, and
 * every command but Play ends with a fresh update check so the window follows what changed on
 * disk.
 */
#include "zo_launcher/gui_worker.h"

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zo_launcher/files.h"
#include "zo_launcher/game_start.h"
#include "zo_launcher/log.h"
#include "zo_launcher/self_update.h"
#include "zo_launcher/text.h"

namespace qlm {
namespace {

constexpr std::chrono::seconds kLauncherConfirmWait{20};
// The number of trailing lines of the client log written to the launcher log when the game ends at
// once.
constexpr std::size_t kEarlyExitLogLines = 6;

// Merges the lambdas given to std::visit into one visitor, each lambda taking one WorkerCommand
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The two ends the worker talks through, and the event senders built on them.
struct Outbox {
  Sender<WorkerEvent>& events;
  RepaintRequester& repaint;

  // Each sender goes through post_event, so every event is followed by a repaint request.
  void post(WorkerEvent event) const { post_event(events, repaint, std::move(event)); }
  void notice(std::string_view text) const { post(event::Notice{std::string(text)}); }
  void post_stage(InstallStage stage) const { post(event::StageChanged{stage}); }
  void post_progress(const DownloadProgress& progress) const { post(event::Progress{progress}); }
};

void check_and_report(LauncherSettings& settings, const Outbox& out) {
  out.post(event::CheckFinished{check_game_update(settings)});
}

// The launcher's own update at start; true when the new launcher has taken over.
bool update_launcher(LauncherSettings& settings, const Outbox& out) {
  auto offered = check_launcher_update(settings);
  // A failed check is only logged, with no notice to the window; an empty result means no newer
  // launcher is offered.
  if (!offered) {
    append_log_line(settings.data_dir, fmt::format("launcher update check: {}", offered.error()));
    return false;
  }
  if (!*offered) return false;
  const Manifest& manifest = **offered;
  out.post(event::LauncherUpdating{fmt::format(fmt::runtime(worker_text::kLauncherUpdating), manifest.version)});
  Status applied = apply_launcher_update(settings, manifest, kLauncherConfirmWait, {});
  // On success the window is told to close and the worker stops without checking the game.
  if (applied) {
    out.post(event::CloseWindow{});
    return true;
  }
  append_log_line(settings.data_dir,
                  fmt::format("launcher update to {} failed: {}", manifest.version, applied.error()));
  // A failed update leaves details in the log and a short notice in the window; the start-up goes
  // on with the current launcher.
  out.notice(worker_text::kSelfUpdateFailed);
  return false;
}

void install_update(LauncherSettings& settings, const Outbox& out, const Manifest& manifest) {
  // The last field is false here and true in the repair done by verify_files.
  const InstallJob job{manifest, settings.platform, settings.channel, false};
  Result<InstalledState> result = install_game_version(
      settings, *settings.http_client, job, [&](InstallStage stage) { out.post_stage(stage); },
      [&](const DownloadProgress& progress) { out.post_progress(progress); });
  out.post(install_result_message(settings, manifest.version, result));
  check_and_report(settings, out);
}

void play(LauncherSettings& settings, const Outbox& out, bool previous) {
  // A failed start is logged, and the window gets a GameStart carrying the failure text; a
  // GameStart without text reports a start that went well.
  auto game = start_installed_game(settings, previous);
  if (!game) {
    append_log_line(settings.data_dir, fmt::format("start: {}", game.error()));
    out.post(event::GameStart{std::string(worker_text::kStartFailed)});
    return;
  }
  out.post(event::GameStart{});
  // A value from watch_first_start is the game's exit description; the last client log lines go to
  // the launcher log with it.
  if (std::optional<std::string> exit = watch_first_start(settings, *game)) {
    const std::string tail = last_lines(client_log_path(settings.data_dir), kEarlyExitLogLines);
    append_log_line(settings.data_dir, fmt::format("the game ended at once ({}): {}", *exit, tail));
    out.post(event::GameClosedEarly{std::string(worker_text::kClosedEarly)});
  } else {
    // When the watch gives nothing, a second empty GameStart follows the one sent right after the
    // start.
    out.post(event::GameStart{});
  }
  // Dropping the process handle lets the game run on; it is never waited for or stopped.
}

void verify_files(LauncherSettings& settings, const Outbox& out) {
  // The checks run in order and the first that fails decides: no manifest, no installed game, then
  // a version mismatch; for example installed 1.2 against a manifest of 1.3 gives the update-first
  // notice naming 1.3, and no files are checked.
  const std::optional<std::string> installed = installed_game_version(settings, settings.platform);
  Result<Manifest> manifest = fetch_manifest(settings, FeedKind::Game);
  if (!manifest) {
    append_log_line(settings.data_dir, fmt::format("verify: {}", manifest.error()));
    out.notice(worker_text::kCannotCheckFiles);
  } else if (!installed) {
    out.notice(worker_text::kNotInstalled);
  } else if (*installed != manifest->version) {
    out.notice(fmt::format(fmt::runtime(worker_text::kUpdateFirst), manifest->version));
  } else if (Status checked = verify_installed_game(settings, *settings.http_client, *manifest, settings.platform);
             checked) {
    out.notice(worker_text::kFilesCorrect);
  } else {
    append_log_line(settings.data_dir, fmt::format("verify {}: {}", *installed, checked.error()));
    out.notice(worker_text::kRepairing);
    // The repair forwards its reports through post_event like the install's callbacks.
    auto forward_stage = [&](InstallStage stage) { out.post(event::StageChanged{stage}); };
    auto forward_progress = [&](const DownloadProgress& progress) { out.post(event::Progress{progress}); };
    // Only a failed verification reaches this repair, where the installed version equals the
    // manifest's.
    const InstallJob job{*manifest, settings.platform, settings.channel, true};
    Result<InstalledState> result =
        install_game_version(settings, *settings.http_client, job, forward_stage, forward_progress);
    out.post(install_result_message(settings, *installed, result));
  }
  check_and_report(settings, out);
}

void reset_check(LauncherSettings& settings, const Outbox& out) {
  Status reset = reset_update_check(settings);
  if (reset) {
    out.notice(worker_text::kResetDone);
  } else {
    out.notice(fmt::format(fmt::runtime(worker_text::kResetFailed), reset.error()));
  }
  check_and_report(settings, out);
}

}  // namespace

void post_event(Sender<WorkerEvent>& events, RepaintRequester& repaint, WorkerEvent event) {
  (void)events.send(std::move(event));  // a closed window drops it
  repaint.request_repaint();
}

WorkerEvent install_result_message(const LauncherSettings& settings, std::string_view version,
                                   const Result<InstalledState>& result) {
  if (!result) {
    append_log_line(settings.data_dir, fmt::format("install {}: {}", version, result.error()));
    // On failure the version is read again from disk, so the window shows what is installed after
    // the failed attempt.
    return event::InstallFinished{true, installed_game_version(settings, settings.platform)};
  }
  return event::InstallFinished{false, result->current_version};
}

// Splits on '\n', dropping a '\r' only before a '\n'; a trailing newline adds no empty line. For
// "a\r\nb\nc\n" and n = 2 the lines are a, b, c and the result is "b\nc". A missing file, or n =
// 0, gives "".
std::string last_lines(const std::filesystem::path& path, std::size_t n) {
  const std::optional<std::string> content = read_text_file(path);
  if (!content) return "";
  const std::string& text = *content;
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // With fewer than n lines all are kept.
  const std::size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

void worker_main(LauncherSettings& settings, Receiver<WorkerCommand>& commands, Sender<WorkerEvent>& events,
                 RepaintRequester& repaint) {
  const Outbox out{events, repaint};
  recover_interrupted_install(settings);
  // The new launcher has taken over: no game check is started.
  if (update_launcher(settings, out)) return;
  // The window was closed while the launcher updated itself, and the process ends now that the
  // update has its outcome: nothing more is begun (a network call would race with the end of
  // the process), and the thread waits for that end.
  if (launcher_updates_ending()) {
    // The thread never returns from here.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  check_and_report(settings, out);

  // The loop ends when receive gives nothing; the commands run one at a time in the order sent.
  while (std::optional<WorkerCommand> next = commands.receive()) {
    std::visit(Overloaded{
                   [&](command::CheckAgain&) { check_and_report(settings, out); },
                   [&](command::InstallUpdate& c) { install_update(settings, out, c.manifest); },
                   [&](command::Play& c) { play(settings, out, c.previous); },
                   [&](command::VerifyFiles&) { verify_files(settings, out); },
                   [&](command::ResetUpdateCheck&) { reset_check(settings, out); },
               },
               *next);
  }
}

void worker_thread_entry(WorkerBundle bundle) {
  // The bundle lives in this frame for the whole run, so the references worker_main holds stay
  // valid.
  worker_main(bundle.settings, bundle.commands, bundle.events, *bundle.repaint);
}

}  // namespace qlm
