// The window's worker thread: all slow work of window mode (recovery, the launcher's
// self-update, update checks, installs and repairs, the file check, the reset of the update
// check, starting the game) runs here, one command at a time, so that the window never waits.
// The window sends WorkerCommands; the worker answers with WorkerEvents, each followed by a
// repaint request. No failure ends the worker: each is logged, shown, or both.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zo_launcher/fetch.h"
#include "zo_launcher/gui_channel.h"
#include "zo_launcher/install.h"
#include "zo_launcher/records.h"
#include "zo_launcher/settings.h"
#include "zo_launcher/update_check.h"

namespace qlm {

// A request from the window, by tag: 0 CheckAgain, 1 InstallUpdate, 2 Play, 3 VerifyFiles,
// 4 ResetUpdateCheck.
namespace command {
struct CheckAgain {};
struct InstallUpdate {
  Manifest manifest;  // an owned copy of the offered game list
};
struct Play {
  bool previous = false;  // start the previous version instead of the current one
};
struct VerifyFiles {};
struct ResetUpdateCheck {};
}  // namespace command

using WorkerCommand = std::variant<command::CheckAgain, command::InstallUpdate, command::Play,
                                   command::VerifyFiles, command::ResetUpdateCheck>;

// A report to the window.
namespace event {
struct CheckFinished {
  CheckOutcome outcome;
};
struct LauncherUpdating {
  std::string text;  // "Updating the launcher to {}…"
};
struct StageChanged {
  InstallStage stage;
};
struct Progress {
  DownloadProgress progress;
};
struct InstallFinished {
  bool failed = false;
  std::optional<std::string> installed_version;
};
struct GameStart {
  std::optional<std::string> error;  // nothing: the game was started; else "The game could not be started."
};
struct GameClosedEarly {
  std::string text;  // "The game closed right after starting."
};
struct CloseWindow {};
struct Notice {
  std::string text;
};
}  // namespace event

using WorkerEvent =
    std::variant<event::CheckFinished, event::LauncherUpdating, event::StageChanged, event::Progress,
                 event::InstallFinished, event::GameStart, event::GameClosedEarly, event::CloseWindow,
                 event::Notice>;

// Through this any thread asks the window for a repaint at once (the toolkit context's clone).
class RepaintRequester {
 public:
  virtual ~RepaintRequester() = default;
  virtual void request_repaint() = 0;
};
using RepaintHandle = std::shared_ptr<RepaintRequester>;

// Everything the worker owns for its whole life.
struct WorkerBundle {
  LauncherSettings settings;
  Receiver<WorkerCommand> commands;
  Sender<WorkerEvent> events;
  RepaintHandle repaint;
};

// The window's texts of the worker.
namespace worker_text {
inline constexpr std::string_view kLauncherUpdating = "Updating the launcher to {}…";
inline constexpr std::string_view kSelfUpdateFailed = "The launcher could not update itself. You can still play.";
inline constexpr std::string_view kStartFailed = "The game could not be started.";
inline constexpr std::string_view kClosedEarly = "The game closed right after starting.";
inline constexpr std::string_view kCannotCheckFiles =
    "The files cannot be checked: the update server cannot be reached.";
inline constexpr std::string_view kNotInstalled = "The game is not installed yet.";
inline constexpr std::string_view kUpdateFirst = "Version {} is available: press Update first.";
inline constexpr std::string_view kFilesCorrect = "All game files are correct.";
inline constexpr std::string_view kRepairing = "Repairing the game files…";
inline constexpr std::string_view kResetDone = "The update check was reset.";
inline constexpr std::string_view kResetFailed = "Could not reset: {}";
}  // namespace worker_text

// Sends one event to the window, then asks for a repaint (also when the window is gone, in
// which case the event is dropped).
void post_event(Sender<WorkerEvent>& events, RepaintRequester& repaint, WorkerEvent event);

// The thread's entry: runs worker_main with the bundle's parts.
void worker_thread_entry(WorkerBundle bundle);

// The start sequence (recovery, launcher update, first check), then the command loop until
// the window's command end is gone, or until a self-update has handed over.
void worker_main(LauncherSettings& settings, Receiver<WorkerCommand>& commands,
                 Sender<WorkerEvent>& events, RepaintRequester& repaint);

// The InstallFinished event for the result of an install or repair of `version`; a failure
// is logged as "install {}: {}".
[[nodiscard]] WorkerEvent install_result_message(const LauncherSettings& settings, std::string_view version,
                                                 const Result<InstalledState>& result);

// The last `n` lines of a UTF-8 text file joined by line feeds ("" when unreadable).
[[nodiscard]] std::string last_lines(const std::filesystem::path& path, std::size_t n);

}  // namespace qlm
