/*
 * Starts the installed game client and watches its first start, with "state.json" as the shared
 * record. The chosen version and the remembered server come from that state, and an unusable
 * server falls back to the default. game_command checks that the client executable exists, builds
 * the "--server" arguments and opens the log with its header line. launch_game starts the client
 * and only then writes its id to "game.lock". watch_first_start runs only while the first-start
 * mark is set, polls for an early exit and then clears the mark.
 */
#include "zo_launcher/game_start.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "zo_launcher/build_info.h"
#include "zo_launcher/install.h"
#include "zo_launcher/manifest.h"
#include "zo_launcher/self_update.h"
#include "zo_launcher/state.h"
#include "zo_launcher/version.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable state acts as an empty one, so callers see "not installed" or the
// default server instead of a read error.
InstalledState state_or_empty(const LauncherSettings& settings) {
  auto state = load_installed_state(state_path(settings.data_dir));
  return state ? std::move(*state) : InstalledState{};
}

}  // namespace

platform::ProcessSpec GameCommand::spec() const {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.arguments = arguments;
  spec.working_dir = working_dir;
  spec.output = log ? &*log : nullptr;
  spec.new_process_group = true;
  return spec;
}

std::string game_server_address(const LauncherSettings& settings) {
  InstalledState state = state_or_empty(settings);
  // A remembered server that no longer passes the address rule is dropped silently: the built-in
  // host joined with ":4000" is used instead.
  if (state.last_server && check_server_address(*state.last_server)) return *state.last_server;
  return fmt::format("{}:{}", build::kDefaultServerHost, kDefaultServerPort);
}

Result<std::vector<std::string>> client_arguments(std::string_view address) {
  // The rule is checked again here because game_command and launch_game accept any address; the
  // rule's own error text is passed on unchanged.
  if (auto usable = check_server_address(address); !usable) return fail(usable.error());
  return std::vector<std::string>{"--server", std::string(address)};
}

Result<GameCommand> game_command(const LauncherSettings& settings, std::string_view version,
                                 std::string_view platform, std::string_view address) {
  GameCommand command;
  command.working_dir = version_dir(settings.data_dir, version);
  command.program = command.working_dir / client_exe_name(platform);
  std::error_code ec;
  // A filesystem error reads as "not a regular file", so it is reported as a missing game, as is a
  // folder that has the executable's name.
  if (!fs::is_regular_file(command.program, ec)) {
    return fail(fmt::format("the game is missing: {}", command.program.string()));
  }
  auto arguments = client_arguments(address);
  if (!arguments) return fail(arguments.error());
  command.arguments = std::move(*arguments);

  // A log that cannot be made leaves the client's streams inherited, without a message.
  if (auto log = platform::OutputFile::create(client_log_path(settings.data_dir))) {
    (void)log->write(fmt::format("[launcher] server {}, game {}, launcher {}, started epoch {}\n",
                                 address, version, launcher_version(), unix_now()));
    command.log = std::move(*log);
  }
  return command;
}

Result<platform::ChildProcess> launch_game(const LauncherSettings& settings, std::string_view version,
                                           std::string_view platform, std::string_view address) {
  auto command = game_command(settings, version, platform, address);
  if (!command) return fail(command.error());
  auto child = platform::ChildProcess::start(command->spec());
  if (!child) return fail(fmt::format("the game could not be started: {}", child.error()));
  // The lock is written only after a successful start, so a failed start leaves "game.lock"
  // unchanged.
  write_game_lock(settings, child->id());
  return std::move(*child);
}

Result<platform::ChildProcess> start_installed_game(const LauncherSettings& settings, bool previous) {
  InstalledState state = state_or_empty(settings);
  // The version must be set and must pass the strict version rule before it names a folder below
  // the data folder.
  const std::optional<std::string>& chosen = previous ? state.previous_version : state.current_version;
  if (!chosen) {
    return fail(previous ? "no previous version is installed" : "the game is not installed");
  }
  if (auto strict = parse_strict_version(*chosen); !strict) return fail(strict.error().text());
  const std::string address = game_server_address(settings);
  return launch_game(settings, *chosen, settings.platform, address);
}

std::optional<std::string> watch_early_exit(platform::ChildProcess& client,
                                            std::chrono::milliseconds window) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < window) {
    // An empty result means the client cannot be asked, and the watch ends at once. A present but
    // empty inner value means it still runs. With a 10 000 ms window and a 200 ms poll, that gives
    // about 50 looks.
    auto ended = client.try_wait();
    if (!ended) return std::nullopt;
    if (*ended) {
      if (**ended == 0) return std::nullopt;
      return exit_status_text(**ended);
    }
    std::this_thread::sleep_for(kFirstStartPoll);
  }
  return std::nullopt;
}

std::optional<std::string> watch_first_start(const LauncherSettings& settings,
                                             platform::ChildProcess& client) {
  const fs::path path = state_path(settings.data_dir);
  auto state = load_installed_state(path);
  // Without the mark nothing is watched and nothing is written.
  if (!state || !state->first_start_pending) return std::nullopt;
  std::optional<std::string> early_exit = watch_early_exit(client, kFirstStartWatch);
  // Read the state again: it may have changed during the watch; only the mark is ours to clear.
  auto latest = load_installed_state(path);
  // When the second read fails, the first state is saved instead. Its save result is ignored, so
  // the mark may remain set.
  InstalledState updated = latest ? std::move(*latest) : std::move(*state);
  updated.first_start_pending.reset();
  (void)save_installed_state(path, updated);
  return early_exit;
}

}  // namespace qlm
