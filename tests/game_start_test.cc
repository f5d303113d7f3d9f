// Starting the installed game client (the real test client) and the first-start watch.
#include "zo_launcher/game_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"
#include "zo_launcher/build_info.h"
#include "zo_launcher/state.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Path of the built test client; `install` copies this one program into every version folder, and
// its mode file sets how each copy behaves.
fs::path client_program() { return test::binary_dir() / "test-programs" / "zo_client"; }

// A data folder with installed versions of the test client; each version's behaviour is set by
// its "zo_client.mode" file.
class GameStart : public ::testing::Test {
 protected:
  // The data folder lies inside the per-test temporary folder, so each test starts with nothing
  // installed and no state file. The platform matches the "linux-x86_64" that the tests pass to
  // `game_command` and `launch_game`.
  GameStart() {
    settings_.data_dir = dir_.path() / "Quellmoor";
    settings_.platform = "linux-x86_64";
    settings_.channel = "stable";
  }
  ~GameStart() override {
    // Every kept client is terminated and then waited for, so none outlives its test. Both results
    // are dropped because a client may already have exited.
    for (auto& child : started_) (void)child.terminate(), (void)child.wait();
  }

  void install(const std::string& version, const std::string& mode) {
    // `fs::copy_file` with default options throws when the target exists, so a version can be
    // installed only once per data folder unless the folder is removed first. The mode file gets a
    // trailing newline.
    fs::path dir = version_dir(settings_.data_dir, version);
    fs::create_directories(dir);
    fs::copy_file(client_program(), dir / "zo_client");
    test::write_file(dir / "zo_client.mode", mode + "\n");
  }
  void save(const InstalledState& state) {
    // An ASSERT inside a void helper ends only the helper, not the calling test.
    ASSERT_TRUE(save_installed_state(state_path(settings_.data_dir), state));
  }
  InstalledState load() {
    // EXPECT records an unreadable state as a failure but lets the test go on with an empty state.
    auto state = load_installed_state(state_path(settings_.data_dir));
    EXPECT_TRUE(state);
    return state ? *state : InstalledState{};
  }
  // Keeps a started client so that the test stops it at its end.
  platform::ChildProcess& keep(platform::ChildProcess child) {
    // A deque keeps references to its existing elements valid across `push_back`, so a reference
    // returned here stays usable after later keeps.
    started_.push_back(std::move(child));
    return started_.back();
  }
  std::string client_log() const { return test::read_file(client_log_path(settings_.data_dir)); }

  // The client log once it holds `text` (the client writes it after its start).
  std::string client_log_with(const std::string& text) const {
    // Polls up to 100 times, 50 ms apart, for about five seconds in all. When the text never
    // appears it returns the last read anyway, so the failing assertion shows the log.
    for (int i = 0; i < 100; ++i) {
      std::string log = client_log();
      if (log.find(text) != std::string::npos) return log;
      std::this_thread::sleep_for(50ms);
    }
    return client_log();
  }

  test::TempDir dir_;
  LauncherSettings settings_;
  std::deque<platform::ChildProcess> started_;
};

// The address `game_server_address` falls back to: the built-in default host with port 4000.
std::string default_address() { return fmt::format("{}:4000", build::kDefaultServerHost); }

TEST_F(GameStart, StartsTheClientWithItsCommandLineLogAndLock) {
  install("1.0.0", "run:30");
  save({.current_version = "1.0.0", .last_server = "play.example:4100"});
  // Taken before the start, so the epoch in the log header must lie between this value and the
  // time read after the log is seen.
  const std::uint64_t before = unix_now();
  auto child = start_installed_game(settings_, false);
  ASSERT_TRUE(child) << child.error();
  auto& client = keep(std::move(*child));

  const fs::path folder = version_dir(settings_.data_dir, "1.0.0");
  // The mode "run:30" writes "connected" after its args and cwd lines, so waiting for it makes
  // sure the first three lines are complete.
  std::string log = client_log_with("connected");
  std::istringstream lines(log);
  std::string header, args, cwd;
  std::getline(lines, header);
  std::getline(lines, args);
  std::getline(lines, cwd);
  const std::string prefix = fmt::format("[launcher] server play.example:4100, game 1.0.0, launcher {}, started epoch ",
                                         launcher_version());
  ASSERT_TRUE(header.starts_with(prefix)) << log;
  // The number after the fixed prefix is the start time in Unix seconds.
  const std::uint64_t epoch = std::stoull(header.substr(prefix.size()));
  EXPECT_GE(epoch, before);
  EXPECT_LE(epoch, unix_now());
  EXPECT_EQ(args, "zo_client args: [--server] [play.example:4100]");
  EXPECT_EQ(cwd, "zo_client cwd: " + folder.string());
  // The lock file holds the client's process id as decimal text.
  EXPECT_EQ(test::read_file(game_lock_path(settings_.data_dir)), std::to_string(client.id()));

  // Its own process group, standard input from the null device, both outputs into the log.
  std::ifstream stat(fmt::format("/proc/{}/stat", client.id()));
  // The fifth field of /proc/<pid>/stat is the process group. The comm field here has no spaces,
  // so splitting on whitespace lines the fields up. A group equal to the pid means the client
  // leads its own group.
  std::string pid, comm, state, ppid, pgrp;
  stat >> pid >> comm >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, std::to_string(client.id()));
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/0", client.id())), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/1", client.id())), client_log_path(settings_.data_dir));
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/2", client.id())), client_log_path(settings_.data_dir));
}

TEST_F(GameStart, ARefusedOrMissingServerGivesTheDefaultAddress) {
  EXPECT_EQ(game_server_address(settings_), default_address()) << "no state at all";
  // Four refused forms: no port, an underscore in the host, port 0, and a bracketed IPv6 host.
  // Each gives the default address.
  for (const char* bad : {"no-port", "bad_host:4000", "host:0", "[::1]:4000"}) {
    save({.last_server = std::string(bad)});
    EXPECT_EQ(game_server_address(settings_), default_address()) << bad;
  }
  // A state file that is not JSON reads like no state at all.
  test::write_file(state_path(settings_.data_dir), "not json");
  EXPECT_EQ(game_server_address(settings_), default_address()) << "unreadable state";
  save({.last_server = "127.0.0.1:4001"});
  EXPECT_EQ(game_server_address(settings_), "127.0.0.1:4001");

  install("1.0.0", "exit:0");
  // A refused saved server is not passed on: the started client gets the default address, as its
  // log header shows.
  save({.current_version = "1.0.0", .last_server = "bad_host:1"});
  auto child = start_installed_game(settings_, false);
  ASSERT_TRUE(child) << child.error();
  keep(std::move(*child));
  EXPECT_TRUE(client_log_with("args").starts_with(fmt::format("[launcher] server {}, game 1.0.0", default_address())));
}

TEST_F(GameStart, StartFailuresNameTheirCause) {
  struct Case {
    InstalledState state;
    bool previous;
    std::string want;
  };
  // The program path inside a version folder that was never installed; the error names this exact
  // path.
  const std::string missing = (version_dir(settings_.data_dir, "2.0.0") / "zo_client").string();
  // Cases, in order: no current version; a previous-version start without one saved; a version
  // with two parts; a leading zero. The last saves an installed state for "2.0.0" that has no
  // folder.
  const Case cases[] = {
      {{}, false, "the game is not installed"},
      {{.current_version = "1.0.0"}, true, "no previous version is installed"},
      {{.current_version = "1.2"}, false, "manifest is not valid: version 1.2: "},
      {{.current_version = "01.0.0"}, false, "manifest is not valid: version 01.0.0"},
      {{.current_version = "2.0.0"}, false, "the game is missing: " + missing},
  };
  for (const Case& c : cases) {
    save(c.state);
    auto child = start_installed_game(settings_, c.previous);
    ASSERT_FALSE(child) << c.want;
    EXPECT_TRUE(child.error().starts_with(c.want)) << child.error();
  }
  // None of the failures gets as far as a command, so neither the lock nor the client log is
  // created.
  EXPECT_FALSE(fs::exists(game_lock_path(settings_.data_dir)));
  EXPECT_FALSE(fs::exists(client_log_path(settings_.data_dir))) << "no log for a command never made";
}

TEST_F(GameStart, AFolderOrARefusedAddressIsNoStart) {
  // A directory where the program should be counts as a missing game.
  fs::create_directories(version_dir(settings_.data_dir, "1.0.0") / "zo_client");
  auto command = game_command(settings_, "1.0.0", "linux-x86_64", "a:1");
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), "the game is missing: " + (version_dir(settings_.data_dir, "1.0.0") / "zo_client").string());

  install("1.1.0", "exit:0");
  // The address is checked before anything is started, even though 1.1.0 is installed.
  auto refused = launch_game(settings_, "1.1.0", "linux-x86_64", "nohost");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "server nohost is not host:port");
  EXPECT_EQ(client_arguments("a.example:4000"), (std::vector<std::string>{"--server", "a.example:4000"}));
}

TEST_F(GameStart, AClientThatCannotRunIsReported) {
  fs::path program = version_dir(settings_.data_dir, "1.0.0") / "zo_client";
  // A file without execute permission makes the start fail with the operating system's error text
  // and number appended.
  test::write_file(program, "not a program");  // no execute permission
  auto child = launch_game(settings_, "1.0.0", "linux-x86_64", "a.example:4000");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "the game could not be started: Permission denied (os error 13)");
  // A failed start leaves no lock behind.
  EXPECT_FALSE(fs::exists(game_lock_path(settings_.data_dir)));
}

TEST_F(GameStart, TwoStartsKeepOnlyTheSecondLog) {
  install("1.0.0", "exit:0");
  save({.current_version = "1.0.0", .previous_version = "0.9.0"});
  install("0.9.0", "exit:0");
  for (bool previous : {false, true}) {
    auto child = start_installed_game(settings_, previous);
    ASSERT_TRUE(child) << child.error();
    // Waiting for each client to exit lets the second start's log replace a finished first one.
    ASSERT_EQ(child->wait(), 0);
  }
  std::string log = client_log();
  EXPECT_TRUE(log.starts_with(fmt::format("[launcher] server {}, game 0.9.0,", default_address()))) << log;
  // The second start rewrites the log rather than appending, so nothing of the 1.0.0 run remains.
  EXPECT_EQ(log.find("1.0.0"), std::string::npos) << log;
  EXPECT_NE(log.find("zo_client cwd: " + version_dir(settings_.data_dir, "0.9.0").string()), std::string::npos);
}

TEST_F(GameStart, TheWatchReportsOnlyANonZeroEarlyExit) {
  struct Case {
    std::string mode;
    std::optional<std::string> want;
  };
  const Case cases[] = {{"exit:3", "exit code: 3"}, {"exit:0", std::nullopt}, {"exit:255", "exit code: 255"}};
  for (const Case& c : cases) {
    // Removing the data folder lets `install` copy the program again and gives each case a fresh
    // state.
    fs::remove_all(settings_.data_dir);
    install("1.0.0", c.mode);
    save({.current_version = "1.0.0", .first_start_pending = "1.0.0", .last_server = "a.example:1"});
    auto child = start_installed_game(settings_, false);
    ASSERT_TRUE(child) << child.error();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(watch_first_start(settings_, *child), c.want) << c.mode;
    // The watch ends as soon as the client exits, well inside five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "an ended client ends the watch";
    InstalledState after = load();
    // Clean or not, the watch clears the first-start mark and leaves every other state field as it
    // was.
    EXPECT_FALSE(after.first_start_pending) << c.mode;
    EXPECT_EQ(after.last_server, "a.example:1") << "only the mark changes";
  }
}

TEST_F(GameStart, WithoutAMarkTheWatchReturnsAtOnceAndWritesNothing) {
  install("1.0.0", "exit:3");
  save({.current_version = "1.0.0"});
  // Rewriting the file gives a known modification time. An unchanged time and content afterwards
  // show the watch wrote nothing.
  const std::string before = test::read_file(state_path(settings_.data_dir));
  fs::remove(state_path(settings_.data_dir));
  test::write_file(state_path(settings_.data_dir), before);
  const auto stamp = fs::last_write_time(state_path(settings_.data_dir));
  auto child = start_installed_game(settings_, false);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(watch_first_start(settings_, *child), std::nullopt) << "no watch: the early exit goes unnoticed";
  EXPECT_EQ(fs::last_write_time(state_path(settings_.data_dir)), stamp);
  EXPECT_EQ(test::read_file(state_path(settings_.data_dir)), before);
}

TEST_F(GameStart, StartingThePreviousVersionConsumesTheMark) {
  install("1.0.0", "exit:0");
  install("1.1.0", "exit:0");
  // The mark names 1.1.0, but starting the previous version 1.0.0 clears it anyway.
  save({.current_version = "1.1.0", .previous_version = "1.0.0", .first_start_pending = "1.1.0"});
  auto child = start_installed_game(settings_, true);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(watch_first_start(settings_, *child), std::nullopt);
  EXPECT_FALSE(load().first_start_pending);
  // Consuming the mark does not switch the current version.
  EXPECT_EQ(load().current_version, "1.1.0");
}

TEST_F(GameStart, EarlyExitWatchTable) {
  install("1.0.0", "run:30");
  // Still running when the window ends: nothing; killed by a signal: 128 + the signal.
  auto running = launch_game(settings_, "1.0.0", "linux-x86_64", "a.example:1");
  // `launch_game` starts a given version directly, without the saved state.
  ASSERT_TRUE(running) << running.error();
  auto& client = keep(std::move(*running));
  const auto start = std::chrono::steady_clock::now();
  // A client still running when the 600 ms window ends gives nothing, and only after the whole
  // window has passed.
  EXPECT_EQ(watch_early_exit(client, 600ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  ASSERT_TRUE(client.terminate());
  // 137 is 128 + 9, signal 9 being SIGKILL on Linux.
  EXPECT_EQ(watch_early_exit(client, 2s), "exit code: 137");
}

}  // namespace
}  // namespace qlm
