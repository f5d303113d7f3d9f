// Game start and first-start watch: starts the installed game client against a game server as a
// process of its own (a new process group, standard input from the null device, standard output
// and error into "zo_client.log" after a header line) and, on the first start after an install
// or repair, watches it for up to 10 seconds so that a version that ends at once is reported.
//
// The launcher never waits for the client beyond the watch and never stops it: dropping the
// `ChildProcess` lets it run on after the launcher has ended. A failed start changes nothing but
// "zo_client.log"; only the watch writes "state.json" (it clears the first-start mark).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "zo_launcher/result.h"
#include "zo_launcher/settings.h"

namespace qlm {

inline constexpr std::chrono::milliseconds kFirstStartWatch{10'000};
inline constexpr std::chrono::milliseconds kFirstStartPoll{200};
inline constexpr int kDefaultServerPort = 4000;

// The prepared client command. The log file, when it could be created, already holds the header
// line; the child gets it as both standard output and standard error.
struct GameCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path working_dir;
  std::optional<platform::OutputFile> log;  // nothing: both streams are inherited

  // What to start; it points into this command, which must outlive the start.
  [[nodiscard]] platform::ProcessSpec spec() const;
};

// Starts the current version (or, with `previous`, the previous one) from "state.json".
[[nodiscard]] Result<platform::ChildProcess> start_installed_game(const LauncherSettings& settings,
                                                                  bool previous);

// The remembered server of "state.json" when it is a usable address, else the built-in default
// host with port 4000. Never fails.
[[nodiscard]] std::string game_server_address(const LauncherSettings& settings);

// Prepares and starts the client of `version`, then records its id in "game.lock".
[[nodiscard]] Result<platform::ChildProcess> launch_game(const LauncherSettings& settings,
                                                         std::string_view version,
                                                         std::string_view platform,
                                                         std::string_view address);

// The client command of `version`: program, arguments, working folder and the fresh log.
[[nodiscard]] Result<GameCommand> game_command(const LauncherSettings& settings,
                                               std::string_view version, std::string_view platform,
                                               std::string_view address);

// "--server" and the address, or the address rule's error text.
[[nodiscard]] Result<std::vector<std::string>> client_arguments(std::string_view address);

// On the first start after an install or repair: watches the client for kFirstStartWatch and
// clears the first-start mark. Nothing, or the text of an early exit ("exit code: {}").
[[nodiscard]] std::optional<std::string> watch_first_start(const LauncherSettings& settings,
                                                           platform::ChildProcess& client);

// Polls the client every kFirstStartPoll until `window` has passed: nothing when it still runs,
// ended with 0 or cannot be asked; "exit code: {}" when it ended with another code.
[[nodiscard]] std::optional<std::string> watch_early_exit(platform::ChildProcess& client,
                                                          std::chrono::milliseconds window);

}  // namespace qlm
