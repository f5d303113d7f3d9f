// Launchers that run at the same time on one data folder, as real processes against a real feed:
// they change the game folder one at a time, and one that waited decides afresh. Stop points of
// the test builds (zo_launcher/test_seams.h) hold one launcher at a chosen step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "tests/e2e/e2e_fixture.h"
#include "zo_launcher/files.h"

namespace qlm::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kFirst = "launcher 0.1.0 channel stable platform linux-x86_64";
const std::string kWaiting = "waiting for another launcher to finish";

// The test client followed by `extra` bytes that do not compress, so that a download and an
// extraction take a while. The client still runs.
fs::path big_client(const fs::path& path, std::size_t extra) {
  fs::copy_file(client_program(), path);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i < extra; i += 8) {
    std::uint64_t word = random();
    out.write(reinterpret_cast<const char*>(&word), 8);
  }
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
}

// Whether the user's game folder of `version` holds exactly the files of the published list.
::testing::AssertionResult verifies(const User& user, const Feed& feed, const std::string& version) {
  const std::string document = test::read_file(feed.dir() / "files" / "game" / version / "files.json");
  auto list = parse_file_list(document, "zo_client");
  if (!list) return ::testing::AssertionFailure() << "file list: " << list.error();
  if (auto checked = verify_game_folder(user.data_dir() / "game" / version, *list); !checked) {
    return ::testing::AssertionFailure() << version << ": " << checked.error();
  }
  return ::testing::AssertionSuccess();
}

std::size_t count_lines(const test::RunResult& r, const std::string& line) {
  Lines lines = lines_of(r.out);
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The process id of the user's launcher that has stopped itself at a stop point; waits for it.
std::optional<int> stopped_launcher(const User& user) {
  const fs::path launcher = fs::canonical(user.launcher());
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) != launcher || ec) continue;
      const std::string stat = test::read_file(entry.path() / "stat");
      const std::size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') {
        return std::stoi(name);
      }
    }
  }
  return std::nullopt;
}

// Waits until the user's launcher log holds `count` lines saying that a launcher waits.
bool log_says_waiting(const User& user, std::size_t count) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    const std::string log = test::read_file(user.data_dir() / "launcher.log");
    std::size_t found = 0;
    for (std::size_t at = log.find(kWaiting); at != std::string::npos; at = log.find(kWaiting, at + 1)) ++found;
    if (found >= count) return true;
  }
  return false;
}

TEST(TogetherE2e, LaunchersStartedTogetherInstallAndUpdateOnce) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  const fs::path client = big_client(root.path() / "zo_client", 8u << 20);
  feed.serve_first_release({"--client", client.string()});
  User user(root.path() / "user");
  constexpr int kLaunchers = 8;
  auto run_all = [&] {
    std::vector<std::function<test::RunResult()>> jobs(kLaunchers, [&] { return user.run({"--headless", "--no-play"}); });
    return run_together(jobs);
  };

  for (const auto& [version, previous] : {std::pair<std::string, std::optional<std::string>>{"1.0.0", std::nullopt},
                                          {"1.1.0", "1.0.0"}}) {
    SCOPED_TRACE(version);
    if (previous) feed.publish_game(version, 2000, {"--client", client.string()});
    std::vector<test::RunResult> results = run_all();
    std::size_t downloads = 0;
    for (const test::RunResult& r : results) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(r.err, "");
      // Each either installed it, found it installed after waiting for the one that did, or
      // found it up to date when it looked.
      const std::size_t installed = count_lines(r, fmt::format("installed game {}", version));
      const std::size_t up_to_date = count_lines(r, fmt::format("game {} up to date", version));
      EXPECT_EQ(installed + up_to_date, 1u) << r.out;
      downloads += count_lines(r, "  Downloading");
    }
    EXPECT_EQ(downloads, 1u) << "a launcher that waited finds the version installed";
    InstalledState state = user.state();
    EXPECT_EQ(state.current_version, version);
    EXPECT_EQ(state.previous_version, previous);
    EXPECT_TRUE(verifies(user, feed, version));
    if (previous) {
      EXPECT_TRUE(verifies(user, feed, *previous));
    }
    Lines folders = {version};
    if (previous) folders.insert(folders.begin(), *previous);
    EXPECT_EQ(user.entries("game"), folders);
    EXPECT_THAT(user.entries(), ::testing::Not(::testing::Contains("downloads")));
  }
}

// One launcher is held with its staging folder complete, just before renaming it into place; a
// second one started meanwhile waits instead of tidying that folder away, and then finds the
// version up to date. A launcher held after its check decided to install, while another installs
// the same version, finds it installed once it has the lock, and downloads nothing.
TEST(TogetherE2e, ALauncherThatWaitedDecidesAfresh) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  const fs::path client = big_client(root.path() / "zo_client", 1u << 20);
  feed.serve_first_release({"--client", client.string()});
  User user(root.path() / "user");
  ASSERT_EQ(user.run({"--headless", "--no-play"}).exit_code, 0);
  const Lines stages = {"  Downloading", "  Installing", "  Verifying"};
  auto install_lines = [&](const std::string& version, const std::string& installed, const Lines& middle) {
    Lines all = {kFirst, "launcher up to date", fmt::format("installing game {} (installed: {})", version, installed)};
    all.insert(all.end(), middle.begin(), middle.end());
    all.push_back(fmt::format("installed game {}", version));
    return all;
  };

  // Held before the staging rename.
  feed.publish_game("1.1.0", 2000, {"--client", client.string()});
  auto held = std::async(std::launch::async, [&] {
    return user.run({"--headless", "--no-play"}, {{"QLM_TEST_STOP_AT", "activate"}});
  });
  std::optional<int> pid = stopped_launcher(user);
  ASSERT_TRUE(pid) << "the launcher did not reach its stop point";
  EXPECT_TRUE(fs::exists(user.data_dir() / "game" / "1.1.0~staging" / "zo_client"));
  auto second = std::async(std::launch::async, [&] { return user.run({"--headless", "--no-play"}); });
  EXPECT_TRUE(log_says_waiting(user, 1));
  EXPECT_EQ(second.wait_for(500ms), std::future_status::timeout) << "the second launcher waits";
  EXPECT_TRUE(fs::exists(user.data_dir() / "game" / "1.1.0~staging" / "zo_client"));
  ::kill(*pid, SIGCONT);
  test::RunResult a = held.get();
  test::RunResult b = second.get();
  EXPECT_EQ(a.exit_code, 0) << a.out << a.err;
  EXPECT_THAT(lines_of(a.out), ElementsAreArray(install_lines("1.1.0", "1.0.0", stages)));
  EXPECT_EQ(b.exit_code, 0) << b.out << b.err;
  EXPECT_THAT(lines_of(b.out), ElementsAre(kFirst, "launcher up to date", "game 1.1.0 up to date"));
  EXPECT_TRUE(verifies(user, feed, "1.1.0"));
  EXPECT_TRUE(verifies(user, feed, "1.0.0"));
  EXPECT_THAT(user.entries("game"), ElementsAre("1.0.0", "1.1.0"));

  // Held between the check and the install's lock.
  feed.publish_game("1.2.0", 3000, {"--client", client.string()});
  auto decided = std::async(std::launch::async, [&] {
    return user.run({"--headless", "--no-play"}, {{"QLM_TEST_STOP_AT", "install-lock"}});
  });
  pid = stopped_launcher(user);
  ASSERT_TRUE(pid) << "the launcher did not reach its stop point";
  test::RunResult c = user.run({"--headless", "--no-play"});
  EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
  ::kill(*pid, SIGCONT);
  test::RunResult d = decided.get();
  EXPECT_THAT(lines_of(c.out), ElementsAreArray(install_lines("1.2.0", "1.1.0", stages)));
  EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
  EXPECT_THAT(lines_of(d.out), ElementsAreArray(install_lines("1.2.0", "1.1.0", {})));
  InstalledState state = user.state();
  EXPECT_EQ(state.current_version, "1.2.0");
  EXPECT_EQ(state.previous_version, "1.1.0");
  EXPECT_TRUE(verifies(user, feed, "1.2.0"));
  EXPECT_THAT(user.entries("game"), ElementsAre("1.1.0", "1.2.0"));
}

}  // namespace
}  // namespace qlm::e2e
