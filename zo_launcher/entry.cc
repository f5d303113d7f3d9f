/*
 * Entry point of the launcher: parses the arguments, answers --self-check or --version without
 * starting anything, and otherwise loads the settings and hands the options, settings and
 * arguments to run_startup. Settings errors go to the standard error stream with exit code 1.
 */
#include "zo_launcher/entry.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/process.h"
#include "zo_launcher/build_info.h"
#include "zo_launcher/console.h"
#include "zo_launcher/origin.h"
#include "zo_launcher/settings.h"
#include "zo_launcher/startup.h"

namespace qlm {

// Accepts an optional '+' and then decimal digits only, up to 4294967295. The check after each
// digit stops before the 64-bit value can overflow, so "4294967296" is refused. An empty text or a
// lone "+" gives nothing.
std::optional<std::uint32_t> parse_process_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

LaunchOptions parse_launch_options(std::span<const std::string_view> args) {
  LaunchOptions options;
  // This pass looks at every argument, index 0 included, so these two flags are found anywhere,
  // even where another option's value sits.
  for (std::string_view arg : args) {
    if (arg == "--self-check") options.self_check = true;
    if (arg == "--version") options.show_version = true;
  }
  // Starts at 1 to skip the program name. Unknown arguments are ignored. An option that takes a
  // value skips the next argument even when none follows.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--no-play") {
      options.no_play = true;
    } else if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--uninstall") {
      options.uninstall = true;
    } else if (arg == "--parent-pid") {
      // A missing or malformed value leaves parent_pid empty.
      options.parent_pid = i + 1 < args.size() ? parse_process_id(args[i + 1]) : std::nullopt;
      ++i;
    } else if (arg == "--after-update") {
      // Only records that a value follows; the value itself is not read here.
      options.after_update = i + 1 < args.size();
      ++i;
    }
  }
  return options;
}

std::string version_line() {
  return fmt::format("Quellmoor launcher {} (build {}; {} mode; window {})", launcher_version(),
                     build::kBuildId, "feed", "built in");
}

// Stops at the first failure, adding a FAIL line and "self-check: FAILED". ok is set only when the
// settings load, the feed address parses as an origin, and at least one release key exists.
SelfCheckReport run_self_check() {
  SelfCheckReport report;
  report.lines.push_back(version_line());
  auto settings = load_settings();
  if (!settings) {
    report.lines.push_back(fmt::format("FAIL: {}", settings.error()));
    report.lines.push_back("self-check: FAILED");
    return report;
  }
  if (auto origin = parse_origin(settings->feed_url); !origin) {
    report.lines.push_back(fmt::format("FAIL: feed address {}: {}", settings->feed_url, origin.error()));
    report.lines.push_back("self-check: FAILED");
    return report;
  }
  report.lines.push_back(fmt::format("ok: feed {} (channel {})", settings->feed_url, settings->channel));
  report.lines.push_back(fmt::format("ok: platform {}", settings->platform));
  report.lines.push_back(fmt::format("ok: data folder {}", settings->data_dir.string()));
  if (settings->release_keys.empty()) {
    report.lines.push_back("FAIL: no release key");
    report.lines.push_back("self-check: FAILED");
    return report;
  }
  report.lines.push_back(fmt::format("ok: {} release key(s)", settings->release_keys.size()));
  report.lines.push_back("self-check: ok");
  report.ok = true;
  return report;
}

int launcher_main(int argc, char** argv) {
  platform::prepare_standard_streams();
  std::vector<std::string_view> args(argv, argv + argc);
  LaunchOptions options = parse_launch_options(args);
  // --self-check wins over --version, and both write to the standard output stream.
  if (options.self_check) {
    SelfCheckReport report = run_self_check();
    for (const std::string& line : report.lines) print_line(stdout, line);
    return report.ok ? 0 : 1;
  }
  if (options.show_version) {
    print_line(stdout, version_line());
    return 0;
  }
  auto settings = load_settings();
  if (!settings) {
    print_line(stderr, "Quellmoor: {}", settings.error());
    return 1;
  }
  return run_startup(options, std::move(*settings), args);
}

}  // namespace qlm
