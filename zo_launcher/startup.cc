#include "zo_launcher/startup.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/process.h"
#include "zo_launcher/console.h"
#include "zo_launcher/test_seams.h"
#include "zo_launcher/gui.h"
#include "zo_launcher/headless.h"
#include "zo_launcher/self_update.h"
#include "zo_launcher/single.h"
#include "zo_launcher/system_integration.h"

namespace qlm {
namespace {

// The after-update thread, or nothing when it could not be started (the job is then kept for the
// caller to run itself).
struct AfterUpdate {
  std::optional<std::thread> thread;
  std::optional<AfterUpdateJob> not_started;
};

AfterUpdate start_after_update_thread(const LauncherSettings& settings, const LaunchOptions& options) {
  AfterUpdateJob job{settings.data_dir, settings.exe_path, options.parent_pid};
  AfterUpdate after;
  try {
    after.thread.emplace(finish_update_in_background, job);
  } catch (const std::system_error&) {
    after.not_started = std::move(job);
  }
  return after;
}

int run_uninstall_mode(const LauncherSettings& settings) {
  auto message = run_uninstall(settings);
  if (!message) {
    print_line(stderr, "uninstall: {}", message.error());
    return 1;
  }
  print_line(stderr, *message);
  return 0;
}

// The headless run; the after-update clean-up is joined before the code is given back.
int run_headless_mode(const LauncherSettings& settings, bool play, AfterUpdate after) {
  int code = run_headless(settings, play);
  std::fflush(stdout);
  if (after.thread) after.thread->join();
  // A clean-up whose thread could not be started runs here instead, still before the end.
  if (after.not_started) finish_update_in_background(std::move(*after.not_started));
  return code;
}

// The window start.
int run_window_mode(LauncherSettings settings, bool after_update, AfterUpdate after) {
  // The after-update thread is never joined in window mode: it ends with the process.
  if (after.thread) after.thread->detach();

  if (!after_update && ask_running_instance(settings.data_dir, kInstanceAnswerWait)) return 0;
  if (hand_over_to_installed_copy(settings)) return 0;
  std::fflush(stdout);
  if (auto error = run_gui(std::move(settings), after_update)) {
    print_line(stderr, "Quellmoor: {}", *error);
    return 1;
  }
  return 0;
}

}  // namespace

void finish_update_in_background(AfterUpdateJob job) {
  clean_old_launcher_copies(job.data_dir, job.exe, job.parent_pid);
}

bool hand_over_to_installed_copy(const LauncherSettings& settings) {
  auto installed = install_self(settings, settings.exe_path);
  if (!installed) {
    print_line(stderr, "install: {} (running from {})", installed.error(), settings.exe_path.string());
    return false;
  }
  if (!installed->has_value()) return false;
  platform::ProcessSpec spec;
  spec.program = **installed;
  std::fflush(stdout);
  std::fflush(stderr);
  if (auto child = platform::ChildProcess::start(spec)) child->release();
  return true;
}

int run_startup(const LaunchOptions& options, LauncherSettings settings,
                std::span<const std::string_view> args) {
  (void)args;
  if (options.uninstall) return run_uninstall_mode(settings);

  AfterUpdate after;
  if (!options.after_update) {
    clean_old_launcher_copies(settings.data_dir, settings.exe_path, std::nullopt);
  } else {
    // The confirmation comes before anything else of a headless run (the window confirms
    // once it exists); without it the previous launcher puts itself back.
    fault_seam("before-confirm");
    if (options.headless) (void)confirm_launcher_start(settings, launcher_version());
    after = start_after_update_thread(settings, options);
  }

  if (options.headless) return run_headless_mode(settings, !options.no_play, std::move(after));
  return run_window_mode(std::move(settings), options.after_update, std::move(after));
}

}  // namespace qlm
