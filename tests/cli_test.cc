// The console modes of the built executable, run as a user would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <regex>

#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

// With a variant, the path of that test build under e2e/{variant}; without one, the default build
// at the top of the binary folder, whose self-check reports the feed and the two release keys
// built into it.
fs::path launcher(const char* variant = nullptr) {
  return variant ? test::binary_dir() / "e2e" / variant / "Quellmoor" : test::binary_dir() / "Quellmoor";
}

// Used with regex_match, so it must cover the whole line: the build id is exactly 40 lowercase hex
// digits and nothing may follow the closing parenthesis.
const std::regex kVersionLine(
    R"(Quellmoor launcher 0\.1\.0 \(build [0-9a-f]{40}; feed mode; window built in\))");

TEST(Cli, VersionLineNeedsNoSettings) {
  // Two runs: one with LOCALAPPDATA set, one with it given as std::nullopt; both also give HOME
  // and XDG_DATA_HOME as std::nullopt, the settings under which the self-check below finds no data
  // folder, so the version line must not depend on one.
  for (auto env : {std::optional<std::string>("/tmp"), std::optional<std::string>()}) {
    test::RunOptions options;
    options.env["LOCALAPPDATA"] = env;
    options.env["XDG_DATA_HOME"] = std::nullopt;
    options.env["HOME"] = std::nullopt;
    auto r = test::run_program({launcher().string(), "--version", "--headless"}, options);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.out_lines().size(), 1u) << r.out;
    EXPECT_TRUE(std::regex_match(r.out_lines()[0], kVersionLine)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, SelfCheckPassesInANormalEnvironment) {
  test::TempDir dir;
  test::RunOptions options;
  options.env["LOCALAPPDATA"] = dir.path().string();
  // LOCALAPPDATA points at an empty temporary folder, so the expected data folder is its Quellmoor
  // child, which does not exist yet.
  auto r = test::run_program({launcher().string(), "--version", "--self-check"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto lines = r.out_lines();
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], kVersionLine));
  EXPECT_EQ(lines[1], "ok: feed https://updates.play-quellmoor.example (channel stable)");
  EXPECT_EQ(lines[2], "ok: platform linux-x86_64");
  EXPECT_EQ(lines[3], "ok: data folder " + (dir.path() / "Quellmoor").string());
  EXPECT_EQ(lines[4], "ok: 2 release key(s)");
  EXPECT_EQ(lines[5], "self-check: ok");
  // The check only reports the path it would use; a missing folder still passes.
  EXPECT_FALSE(fs::exists(dir.path() / "Quellmoor")) << "the self-check creates nothing";
}

TEST(Cli, SelfCheckFailsWithoutADataFolder) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
  };
  // Two ways to have no data folder: only LOCALAPPDATA touched and set to the empty string, or all
  // three variables given as std::nullopt.
  const Case cases[] = {
      {{{"LOCALAPPDATA", ""}}},
      {{{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}}},
  };
  for (const Case& c : cases) {
    test::RunOptions options;
    options.env = c.env;
    auto r = test::run_program({launcher().string(), "--self-check"}, options);
    EXPECT_EQ(r.exit_code, 1);
    auto lines = r.out_lines();
    // Three lines: the version line, the single failure and the verdict; the feed, platform and
    // key lines of a passing check do not appear.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[1], "FAIL: no folder for the game data was found");
    EXPECT_EQ(lines[2], "self-check: FAILED");
  }
}

// The "onekey" build carries a loopback feed address and a single release key, and both show in
// its self-check.
TEST(Cli, SelfCheckOfATestBuildShowsItsFeedAndOneGoodKey) {
  test::TempDir dir;
  test::RunOptions options;
  options.env["LOCALAPPDATA"] = dir.path().string();
  auto r = test::run_program({launcher("onekey").string(), "--self-check"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto lines = r.out_lines();
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[1], "ok: feed https://127.0.0.1:8443 (channel stable)");
  EXPECT_EQ(lines[4], "ok: 1 release key(s)");
}

// Without --version or --self-check this is the normal run: the missing data folder goes to
// standard error, prefixed with the program name, and standard output stays empty.
TEST(Cli, StartWithoutSettingsReportsOnStandardError) {
  test::RunOptions options;
  options.env["LOCALAPPDATA"] = "";
  auto r = test::run_program({launcher().string(), "--headless"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Quellmoor: no folder for the game data was found\n");
}

// A console line that cannot be written is lost, and nothing else: the mode runs to its end and
// ends with its own code, whether a stream is closed, full, or a pipe whose reader has gone.
TEST(Cli, ConsoleStreamsThatCannotBeWrittenChangeNoExitCode) {
  using test::Stream;
  // One launcher mode: its arguments, the exit code it must end with, `arrange` to set up folders
  // and environment before the run and `check` to inspect the folders after it.
  struct Mode {
    std::string name;
    std::vector<std::string> args;
    int code;
    // Prepares the user's folders (root/local is LOCALAPPDATA, root/home is HOME).
    std::function<void(const fs::path& root, test::RunOptions& options)> arrange;
    std::function<void(const fs::path& root)> check;
  };
  auto nothing = [](const fs::path&) {};
  // A state record and a client under game/1.0.0, so the uninstall has something to delete.
  auto with_data = [](const fs::path& root, test::RunOptions&) {
    test::write_file(root / "local" / "Quellmoor" / "state.json", "{}");
    test::write_file(root / "local" / "Quellmoor" / "game" / "1.0.0" / "zo_client", "client");
  };
  const Mode modes[] = {
      {"version line", {"--version"}, 0, [](const fs::path&, test::RunOptions&) {}, nothing},
      {"no data folder", {"--headless"}, 1,
       [](const fs::path&, test::RunOptions& o) { o.env["LOCALAPPDATA"] = ""; }, nothing},
      {"uninstall", {"--uninstall"}, 0, with_data,
       [](const fs::path& root) {
         // is_empty rather than !exists: the uninstall empties the data folder but leaves the
         // folder itself.
         EXPECT_TRUE(fs::is_empty(root / "local" / "Quellmoor")) << "the uninstall ran to its end";
       }},
      {"uninstall refused", {"--uninstall"}, 1,
       [&](const fs::path& root, test::RunOptions& o) {
         with_data(root, o);
         // The test's own pid is a live process, so the lock reads as a running game and the
         // uninstall refuses; `check` then finds state.json still there. with_data is captured by
         // reference and lives until the loops end.
         test::write_file(root / "local" / "Quellmoor" / "game.lock", std::to_string(::getpid()));
       },
       [](const fs::path& root) { EXPECT_TRUE(fs::exists(root / "local" / "Quellmoor" / "state.json")); }},
      // The data folder cannot be made (its parent is a file), so the self-install fails; then
      // the window cannot open without a display.
      {"failed self-install", {}, 1,
       [](const fs::path& root, test::RunOptions& o) {
         // A regular file where LOCALAPPDATA's folder should be, so Quellmoor cannot be created
         // under it.
         test::write_file(root / "local", "a file where a folder belongs");
         o.env["DISPLAY"] = std::nullopt;
         o.env["WAYLAND_DISPLAY"] = std::nullopt;
       },
       nothing},
  };
  // Four pairings impair one stream while the other is captured; the last two impair both streams
  // the same way.
  const std::pair<Stream, Stream> streams[] = {
      {Stream::Captured, Stream::Full},       {Stream::Captured, Stream::Closed},
      {Stream::Captured, Stream::ReaderGone}, {Stream::Full, Stream::Captured},
      {Stream::Closed, Stream::Closed},       {Stream::ReaderGone, Stream::ReaderGone},
  };
  for (const Mode& mode : modes) {
    for (const auto& [out, err] : streams) {
      // Stream is an enum, so its value is cast to int to format it; the trace names the mode and
      // both streams on any failure.
      SCOPED_TRACE(fmt::format("{}, out {}, err {}", mode.name, static_cast<int>(out),
                               static_cast<int>(err)));
      // A fresh root for every combination, since the uninstall modes change the folders they
      // find.
      test::TempDir root;
      fs::create_directories(root.path() / "home");
      test::RunOptions options;
      options.env["HOME"] = (root.path() / "home").string();
      options.env["XDG_DATA_HOME"] = std::nullopt;
      options.env["LOCALAPPDATA"] = (root.path() / "local").string();
      // Each run is limited, so a launcher that blocks on a full stream shows as a failure instead
      // of stalling the suite.
      options.timeout = std::chrono::seconds(60);
      options.out = out;
      options.err = err;
      // `arrange` runs after the defaults above, so it can override them, as "no data folder" does
      // by emptying LOCALAPPDATA.
      mode.arrange(root.path(), options);
      std::vector<std::string> argv = {launcher().string()};
      argv.insert(argv.end(), mode.args.begin(), mode.args.end());
      auto r = test::run_program(argv, options);
      EXPECT_EQ(r.exit_code, mode.code) << r.out << r.err;
      mode.check(root.path());
    }
  }
}

}  // namespace
}  // namespace qlm
