// The window's application object and its per-frame update. update_frame runs on the window
// thread for every frame: it takes a focus request, applies every waiting worker event in order,
// paints the whole window from the resulting state (gui_layout.cc), acts on that frame's clicks by
// changing the state and sending worker commands, and asks for the next frame. It never waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_launcher/gui_painter.h"
#include "zo_launcher/gui_worker.h"

namespace qlm {

// What the status line and the primary button show.
enum class WindowState : std::uint8_t { Checking = 0, Busy = 1, Idle = 2 };

// `stage` value for no install stage.
inline constexpr std::uint8_t kNoStage = 255;

// The application object behind the window (owned by the window shell until it closes;
// dropping it drops both channel ends, which ends the worker).
struct LauncherApp {
  Texture keyart_texture;
  Texture logo_texture;
  std::optional<DownloadProgress> progress;
  Sender<WorkerCommand> commands;
  Receiver<WorkerEvent> events;
  std::filesystem::path data_dir;
  NewsCache news_cache;
  std::optional<std::string> notice;
  std::optional<CheckOutcome> outcome;
  std::shared_ptr<std::atomic<bool>> focus_requested = std::make_shared<std::atomic<bool>>(false);
  bool settings_open = false;
  bool game_starting = false;
  WindowState window_state = WindowState::Checking;
  std::uint8_t stage = kNoStage;
};

// Window commands a frame gives the shell, applied in order after the frame.
enum class WindowCommand : std::uint8_t { Restore, Focus, Close };

// The toolkit's side of one frame: the painter, the window commands and repaint requests that
// the frame makes, and the two shell actions of its clicks (replaceable for tests).
struct Frame {
  Painter& painter;
  std::vector<WindowCommand> window_commands;
  std::optional<std::chrono::milliseconds> repaint_after;  // the delayed repaint asked for
  bool repaint_now = false;  // a click changed the state: show it at once
  std::function<void(const std::filesystem::path&)> open_path;  // open_in_explorer
  std::function<void(const std::string&)> open_link;            // open_news_link, error dropped

  explicit Frame(Painter& p);
};

// One frame: focus request, events, painting with clicks, next repaint.
void update_frame(LauncherApp& app, Frame& frame);

// Applies one worker event to the window's state.
void apply_event(LauncherApp& app, Frame& frame, WorkerEvent event);

// What the status line, the primary button and the progress bar show in the current state.
[[nodiscard]] std::string status_line(const LauncherApp& app);
[[nodiscard]] std::string button_label(const LauncherApp& app);
[[nodiscard]] bool button_enabled(const LauncherApp& app);
// The command a click on the enabled primary button sends.
[[nodiscard]] std::optional<WorkerCommand> button_command(const LauncherApp& app);
// The fill of the progress bar, 0 to 1, or nothing for no fill.
[[nodiscard]] std::optional<float> progress_fraction(const LauncherApp& app);

// "Downloading {} MB of {} MB · {:.1} MB/s".
[[nodiscard]] std::string download_line(const DownloadProgress& progress);
// "Launcher {}", with " · update list from {YYYY-MM-DD}" when the cache has a publication time.
[[nodiscard]] std::string footer_text(const NewsCache& cache);
// The proleptic Gregorian date (UTC) of Unix seconds, "YYYY-MM-DD" (year at least 4 digits).
[[nodiscard]] std::string utc_date(std::uint64_t unix_seconds);

// The five settings rows, in order.
inline constexpr std::string_view kSettingsRows[5] = {
    "Open the game folder", "Open the game log", "Verify files", "Start the previous version",
    "Reset update check"};

// Click handlers (the frame's painting calls them at the point where the click is seen).
void click_primary(LauncherApp& app, Frame& frame);
void click_settings_link(LauncherApp& app, Frame& frame);
void click_settings_row(LauncherApp& app, Frame& frame, int row);
void click_news_item(LauncherApp& app, Frame& frame, const std::string& link);

// Paints the whole window (fixed layout) and handles its clicks.
void paint_frame(LauncherApp& app, Frame& frame);

// Opens a folder or file in the desktop's file manager; not waited for; every error ignored.
void open_in_explorer(const std::filesystem::path& path);

}  // namespace qlm
