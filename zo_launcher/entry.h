// The process entry: the command-line scans, the version line, the self-check and the
// building of the settings, after which the start-up sequence runs one mode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qlm {

// The parsed command line.
struct LaunchOptions {
  bool self_check = false;
  bool show_version = false;
  bool headless = false;
  bool no_play = false;
  bool uninstall = false;
  bool after_update = false;
  std::optional<std::uint32_t> parent_pid;
};

// Both scans: the first over every argument (program name included), the second over the
// arguments after the program's name. Unknown words are ignored.
[[nodiscard]] LaunchOptions parse_launch_options(std::span<const std::string_view> args);

// An unsigned 32-bit decimal process id ("+" allowed, leading zeros allowed); else nothing.
[[nodiscard]] std::optional<std::uint32_t> parse_process_id(std::string_view text);

// "Quellmoor launcher {version} (build {id}; feed mode; window built in)".
[[nodiscard]] std::string version_line();

// The self-check's lines, in order, and whether every check passed.
struct SelfCheckReport {
  std::vector<std::string> lines;
  bool ok = false;
};
[[nodiscard]] SelfCheckReport run_self_check();

// The process's main function; its result is the exit code.
[[nodiscard]] int launcher_main(int argc, char** argv);

}  // namespace qlm
