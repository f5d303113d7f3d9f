#include "zo_launcher/headless.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zo_launcher/console.h"
#include "zo_launcher/game_start.h"
#include "zo_launcher/install.h"
#include "zo_launcher/self_update.h"
#include "zo_launcher/update_check.h"

namespace qlm {
namespace {

using namespace std::chrono_literals;

// The longest wait for a new launcher's start confirmation.
constexpr std::chrono::milliseconds kConfirmTimeout = 20s;

// Every line goes out at once: a new launcher or the game may write to the same stream next.
// A line that cannot be written is lost; the run goes on.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  print_line(stdout, format, std::forward<Args>(args)...);
}

void print_install_stage(InstallStage stage) { say("  {}", install_stage_name(stage)); }

void ignore_download_progress(const DownloadProgress&) {}

// Step 3: the launcher check; true when a new launcher has taken over.
bool handed_over_to_new_launcher(const LauncherSettings& settings) {
  auto offered = check_launcher_update(settings);
  if (!offered) {
    say("launcher check skipped: {}", offered.error());
    return false;
  }
  if (!offered->has_value()) {
    say("launcher up to date");
    return false;
  }
  const Manifest& manifest = **offered;
  say("launcher update {} found", manifest.version);
  // The new launcher always runs headless without play, whatever this run was asked.
  const std::vector<std::string> extra_args{"--headless", "--no-play"};
  if (auto applied = apply_launcher_update(settings, manifest, kConfirmTimeout, extra_args); !applied) {
    say("launcher update failed, staying on {}: {}", launcher_version(), applied.error());
    return false;
  }
  say("launcher updated to {}: handed over", manifest.version);
  return true;
}

// Step 5: the install; false when it failed and nothing usable is installed.
bool install_offered_version(const LauncherSettings& settings, const Manifest& manifest) {
  InstallJob job{manifest, settings.platform, settings.channel, false};
  auto installed = install_game_version(settings, *settings.http_client, job, print_install_stage,
                                        ignore_download_progress);
  if (installed) {
    say("installed game {}", installed->current_version.value_or(""));
    return true;
  }
  say("install failed: {}", installed.error());
  if (!installed_game_version(settings, settings.platform)) return false;
  say("keeping the installed version");
  return true;
}

// Step 6: start the current version and watch its first start. The client is let go of
// (never waited for, never stopped) when this returns: the game runs on.
int play_installed_game(const LauncherSettings& settings) {
  auto client = start_installed_game(settings, false);
  if (!client) {
    say("start failed: {}", client.error());
    return kExitStartFailed;
  }
  say("started game (pid {}) with server {}", client->id(), game_server_address(settings));
  if (auto early_exit = watch_first_start(settings, *client)) {
    say("the new version ended at once ({}); Settings offers the previous version", *early_exit);
    return kExitStartFailed;
  }
  return kExitOk;
}

}  // namespace

int run_headless(const LauncherSettings& settings, bool play) {
  say("launcher {} channel {} platform {}", launcher_version(), settings.channel, settings.platform);
  recover_interrupted_install(settings);
  if (handed_over_to_new_launcher(settings)) return kExitHandedOver;

  CheckOutcome outcome = check_game_update(settings);
  if (auto* offline = std::get_if<CheckOutcome::Offline>(&outcome.value)) {
    say("offline: {}", offline->error);
    if (!offline->installed_version) return kExitNothingAvailable;
    if (!play) return kExitOk;
  } else if (auto* up_to_date = std::get_if<CheckOutcome::UpToDate>(&outcome.value)) {
    say("game {} up to date", up_to_date->installed_version);
  } else if (auto* update = std::get_if<CheckOutcome::UpdateAvailable>(&outcome.value)) {
    say("installing game {} (installed: {})", update->manifest.version,
        update->installed_version.value_or("none"));
    if (!install_offered_version(settings, update->manifest)) return kExitInstallFailed;
  } else if (auto* too_old = std::get_if<CheckOutcome::LauncherTooOld>(&outcome.value)) {
    say("the game needs launcher {} or newer", too_old->needed_version);
    return kExitLauncherTooOld;
  } else if (auto* failed = std::get_if<CheckOutcome::CheckFailed>(&outcome.value)) {
    say("unavailable: {}", failed->message);
    return kExitNothingAvailable;
  }

  if (!play) return kExitOk;
  return play_installed_game(settings);
}

}  // namespace qlm
