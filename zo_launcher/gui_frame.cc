// The per-frame update of the window: events into state, the status line and the primary
// button from the state, clicks into commands.
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/shell.h"
#include "zo_launcher/build_info.h"
#include "zo_launcher/gui_app.h"
#include "zo_launcher/news.h"
#include "zo_launcher/records.h"

namespace qlm {
namespace {

// Used by update_frame as the delay before the next repaint: the longer one while Idle, the
// shorter one during checks and work, so that progress and stage changes show up quickly.
constexpr std::chrono::milliseconds kBusyRepaint{150};
constexpr std::chrono::milliseconds kIdleRepaint{500};

constexpr std::string_view kStartingGame = "Starting the game…";
// The two install-failure texts are picked by InstallFinished: the second when a version is still
// installed, its {} filled through fmt::runtime in apply_event.
constexpr std::string_view kInstallFailedNothingLeft = "The game could not be installed. Please try again later.";
constexpr std::string_view kInstallFailedKeptVersion = "The update could not be installed. You can still play version {}.";
constexpr std::string_view kClosedEarlySuffix = "{} You can start the previous version in Settings.";

// Merges the lambdas given to it into one visitor for std::visit; C++20 aggregate deduction makes
// the type arguments follow from the braced list.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The stage as the status table reads it: Downloading, Verifying, Installing or none.
enum class StageView { Downloading, Verifying, Installing, None };
// Any value other than kNoStage, Downloading or Verifying shows as Installing.
StageView stage_view(std::uint8_t stage) {
  if (stage == kNoStage) return StageView::None;
  if (stage == static_cast<std::uint8_t>(InstallStage::Downloading)) return StageView::Downloading;
  if (stage == static_cast<std::uint8_t>(InstallStage::Verifying)) return StageView::Verifying;
  return StageView::Installing;
}

// A total of zero counts as no progress, which keeps progress_fraction from dividing by zero and
// the status line from reading "of 0 MB".
bool usable_progress(const LauncherApp& app) { return app.progress && app.progress->total != 0; }

}  // namespace

// open_link ignores the result of open_news_link.
Frame::Frame(Painter& p)
    : painter(p),
      open_path(open_in_explorer),
      open_link([](const std::string& link) { (void)open_news_link(link); }) {}

// Worked example: unix_seconds 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day
// 1, month 1 and year 1970, so "1970-01-01". The computed year starts in March, hence the extra
// year for January and February.
std::string utc_date(std::uint64_t unix_seconds) {
  // Days since 1970-01-01 to the proleptic Gregorian calendar (H. Hinnant's civil_from_days).
  const std::int64_t z = static_cast<std::int64_t>(unix_seconds / 86'400) + 719'468;
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string footer_text(const NewsCache& cache) {
  // A published time of zero means the cache has no date, so only the launcher version is shown.
  if (cache.published_unix == 0) return fmt::format("Launcher {}", launcher_version());
  return fmt::format("Launcher {} · update list from {}", launcher_version(), utc_date(cache.published_unix));
}

std::string download_line(const DownloadProgress& progress) {
  constexpr double kMiB = 1'048'576.0;
  // nearbyint rounds to the nearest whole number, an exact half to the even neighbour.
  const double done = std::nearbyint(static_cast<double>(progress.downloaded) / kMiB);
  // With 5.5 MiB the rounding gives "6 MB", with 2.5 MiB "2 MB"; the speed is not rounded here but
  // printed with one decimal.
  const double total = std::nearbyint(static_cast<double>(progress.total) / kMiB);
  return fmt::format("Downloading {:.0f} MB of {:.0f} MB · {:.1f} MB/s", done, total,
                     progress.bytes_per_second / kMiB);
}

std::string status_line(const LauncherApp& app) {
  switch (app.window_state) {
    case WindowState::Checking:
      return "Checking for updates…";
    case WindowState::Busy:
      // A Busy window is described by its install stage; the Idle case falls through to the last
      // check outcome below the switch.
      switch (stage_view(app.stage)) {
        case StageView::Downloading:
          return usable_progress(app) ? download_line(*app.progress) : "Working…";
        case StageView::Verifying:
          return "Checking the files…";
        case StageView::Installing:
          return "Installing…";
        case StageView::None:
          return "Working…";
      }
      break;
    case WindowState::Idle:
      break;
  }
  // With no outcome yet, an Idle window shows an empty status line.
  if (!app.outcome) return "";
  return std::visit(
      Overloaded{
          [](const CheckOutcome::Offline& o) -> std::string {
            if (o.installed_version) return fmt::format("Version {} — offline", *o.installed_version);
            return "The update server cannot be reached.";
          },
          [](const CheckOutcome::UpToDate& o) -> std::string {
            return fmt::format("Version {} — up to date", o.installed_version);
          },
          [](const CheckOutcome::UpdateAvailable& o) -> std::string {
            if (o.installed_version) {
              return fmt::format("Version {} — update to {} available", *o.installed_version, o.manifest.version);
            }
            return fmt::format("Version {} is ready to install", o.manifest.version);
          },
          [](const CheckOutcome::LauncherTooOld& o) -> std::string {
            return fmt::format("This launcher is too old (needs {}). Download the new one from {}.",
                               o.needed_version, build::kWebsiteHost);
          },
          [](const CheckOutcome::CheckFailed& o) -> std::string { return o.message; },
      },
      app.outcome->value);
}

// The labels must stay in step with button_command: "Retry" goes with CheckAgain, "Play" with
// Play, "Update" and "Install" with InstallUpdate. While Checking the label reads "Play" but the
// button is disabled.
std::string button_label(const LauncherApp& app) {
  switch (app.window_state) {
    case WindowState::Checking:
      return "Play";
    case WindowState::Busy:
      return "Please wait";
    case WindowState::Idle:
      break;
  }
  if (!app.outcome) return "Retry";
  return std::visit(Overloaded{
                        [](const CheckOutcome::Offline& o) -> std::string { return o.installed_version ? "Play" : "Retry"; },
                        [](const CheckOutcome::UpToDate&) -> std::string { return "Play"; },
                        [](const CheckOutcome::UpdateAvailable& o) -> std::string {
                          return o.installed_version ? "Update" : "Install";
                        },
                        [](const CheckOutcome::LauncherTooOld&) -> std::string { return "Retry"; },
                        [](const CheckOutcome::CheckFailed&) -> std::string { return "Retry"; },
                    },
                    app.outcome->value);
}

bool button_enabled(const LauncherApp& app) { return app.window_state == WindowState::Idle; }

std::optional<WorkerCommand> button_command(const LauncherApp& app) {
  if (!button_enabled(app)) return std::nullopt;
  // No outcome means no check has finished, so the click asks for a new check, matching the
  // "Retry" label.
  if (!app.outcome) return command::CheckAgain{};
  return std::visit(Overloaded{
                        [](const CheckOutcome::Offline& o) -> WorkerCommand {
                          if (o.installed_version) return command::Play{.previous = false};
                          return command::CheckAgain{};
                        },
                        [](const CheckOutcome::UpToDate&) -> WorkerCommand { return command::Play{.previous = false}; },
                        [](const CheckOutcome::UpdateAvailable& o) -> WorkerCommand {
                          return command::InstallUpdate{copy_manifest(o.manifest)};
                        },
                        [](const CheckOutcome::LauncherTooOld&) -> WorkerCommand { return command::CheckAgain{}; },
                        [](const CheckOutcome::CheckFailed&) -> WorkerCommand { return command::CheckAgain{}; },
                    },
                    app.outcome->value);
}

std::optional<float> progress_fraction(const LauncherApp& app) {
  switch (app.window_state) {
    case WindowState::Checking:
      return std::nullopt;
    case WindowState::Busy: {
      // Without a usable total the bar shows only its track.
      if (!usable_progress(app)) return std::nullopt;
      const float f = static_cast<float>(app.progress->downloaded) / static_cast<float>(app.progress->total);
      // Written as a negation so that NaN, zero and negative fractions all give no fill; a
      // download past its total is clamped to a full bar. Example: 3 of 4 bytes gives 0.75.
      if (!(f > 0.0f)) return std::nullopt;
      return f > 1.0f ? 1.0f : f;
    }
    case WindowState::Idle:
      // An up-to-date game shows a full bar while Idle.
      if (app.outcome && std::holds_alternative<CheckOutcome::UpToDate>(app.outcome->value)) return 1.0f;
      return std::nullopt;
  }
  return std::nullopt;
}

void apply_event(LauncherApp& app, Frame& frame, WorkerEvent event) {
  std::visit(
      Overloaded{
          [&](event::CheckFinished& e) {
            // The news cache is read from disk again so the news list and footer date match the
            // check that just ended; the notice is left as it is.
            app.news_cache = load_news_cache(app.data_dir);
            app.outcome = std::move(e.outcome);
            app.window_state = WindowState::Idle;
          },
          [&](event::LauncherUpdating& e) { app.notice = std::move(e.text); },
          [&](event::Notice& e) { app.notice = std::move(e.text); },
          [&](event::StageChanged& e) {
            // Any stage change makes the window Busy, whatever state it was in.
            app.window_state = WindowState::Busy;
            app.stage = static_cast<std::uint8_t>(e.stage);
          },
          [&](event::Progress& e) { app.progress = e.progress; },
          [&](event::InstallFinished& e) {
            // Clears the stage and progress but does not change window_state; a successful install
            // also clears the notice.
            app.stage = kNoStage;
            app.progress.reset();
            if (!e.failed) {
              app.notice.reset();
            } else if (e.installed_version) {
              app.notice = fmt::format(fmt::runtime(kInstallFailedKeptVersion), *e.installed_version);
            } else {
              app.notice = std::string(kInstallFailedNothingLeft);
            }
          },
          [&](event::GameStart& e) {
            // A failed start returns the window to Idle with the error as notice; game_starting
            // keeps its value.
            if (e.error) {
              app.window_state = WindowState::Idle;
              app.notice = std::move(*e.error);
              return;
            }
            // Only a GameStart that arrives while game_starting is already set closes the window;
            // the first one just shows the starting notice.
            if (app.game_starting) frame.window_commands.push_back(WindowCommand::Close);
            app.game_starting = true;
            app.notice = std::string(kStartingGame);
          },
          [&](event::GameClosedEarly& e) {
            app.window_state = WindowState::Idle;
            // Settings are opened so that the row for the previous version is in view, as the
            // notice suggests.
            app.settings_open = true;
            app.game_starting = false;
            app.notice = fmt::format(fmt::runtime(kClosedEarlySuffix), e.text);
          },
          [&](event::CloseWindow&) { frame.window_commands.push_back(WindowCommand::Close); },
      },
      event);
}

void click_primary(LauncherApp& app, Frame& frame) {
  std::optional<WorkerCommand> cmd = button_command(app);
  if (!cmd) return;
  // The window state is set before the command is sent, so this frame already shows the disabled
  // button: CheckAgain means Checking, every other command Busy.
  app.window_state = std::holds_alternative<command::CheckAgain>(*cmd) ? WindowState::Checking : WindowState::Busy;
  app.notice.reset();
  (void)app.commands.send(std::move(*cmd));  // a worker that has ended drops it
  // Asks for an immediate repaint instead of waiting for repaint_after.
  frame.repaint_now = true;
}

void click_settings_link(LauncherApp& app, Frame& frame) {
  app.settings_open = !app.settings_open;
  frame.repaint_now = true;
}

void click_settings_row(LauncherApp& app, Frame& frame, int row) {
  // The row numbers are the indices paint_settings passes for its five rows. Rows 2 and 3 make the
  // window Busy, row 4 sends its command without changing the state, and an unknown row returns
  // without asking for a repaint.
  switch (row) {
    case 0:
      frame.open_path(game_dir(app.data_dir));
      break;
    case 1:
      frame.open_path(client_log_path(app.data_dir));
      break;
    case 2:
      app.window_state = WindowState::Busy;
      (void)app.commands.send(command::VerifyFiles{});
      break;
    case 3:
      app.window_state = WindowState::Busy;
      (void)app.commands.send(command::Play{.previous = true});
      break;
    case 4:
      (void)app.commands.send(command::ResetUpdateCheck{});
      break;
    default:
      return;
  }
  frame.repaint_now = true;
}

void click_news_item(LauncherApp&, Frame& frame, const std::string& link) { frame.open_link(link); }

void update_frame(LauncherApp& app, Frame& frame) {
  // exchange clears the flag in the same step, so each request yields one Restore and one Focus.
  if (app.focus_requested->exchange(false)) {
    frame.window_commands.push_back(WindowCommand::Restore);
    frame.window_commands.push_back(WindowCommand::Focus);
  }
  // try_receive never blocks, so the frame drains every queued event without stalling; painting
  // comes after, so the frame shows all of them, and clicks handled during painting act on the
  // updated state.
  while (std::optional<WorkerEvent> event = app.events.try_receive()) {
    apply_event(app, frame, std::move(*event));
  }
  paint_frame(app, frame);
  // Chosen after painting, so it follows any state change a click made in this frame.
  frame.repaint_after = app.window_state == WindowState::Idle ? kIdleRepaint : kBusyRepaint;
}

void open_in_explorer(const std::filesystem::path& path) { platform::open_path_in_file_manager(path); }

}  // namespace qlm
