// The launcher's self-update run end to end: the 0.1.0 build hands over to the 0.2.0 build
// published on the feed, or puts itself back when the new launcher never confirms its start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "tests/e2e/e2e_fixture.h"

namespace qlm::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Whether `want` appears in `lines` in this order (other lines may stand between).
bool in_order(const Lines& lines, const Lines& want) {
  auto at = lines.begin();
  for (const std::string& w : want) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

std::string version_of(const fs::path& launcher) {
  auto r = test::run_program({launcher.string(), "--version"});
  return r.out;
}

TEST(SelfUpdateE2e, HandsOverToTheNewLauncher) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release();
  User user(root.path() / "user");
  // The game is installed first, so that only the old launcher writes "state.json" during the
  // hand-over (an install by the new one could overlap with the old one's save).
  test::RunResult r = user.run({"--headless", "--no-play"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  feed.publish_launcher("0.2.0", 200, launcher_build("v2"), {"--archive", "tar.gz"});

  // Play was asked for, but the new launcher always runs with "--no-play".
  r = user.run({"--headless"});
  EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  Lines lines = lines_of(r.out);
  EXPECT_TRUE(in_order(lines, {"launcher 0.1.0 channel stable platform linux-x86_64", "launcher update 0.2.0 found",
                               "launcher updated to 0.2.0: handed over"}))
      << r.out;
  EXPECT_TRUE(in_order(lines, {"launcher 0.2.0 channel stable platform linux-x86_64", "launcher up to date",
                               "game 1.0.0 up to date"}))
      << r.out;
  EXPECT_EQ(lines.size(), 6u) << r.out;
  EXPECT_FALSE(user.game_running());

  // The new launcher is in place; the old copy went once the old process had ended.
  EXPECT_THAT(version_of(user.launcher()), StartsWith("Quellmoor launcher 0.2.0 "));
  EXPECT_FALSE(fs::exists(user.launcher().string() + ".old"));
  EXPECT_FALSE(fs::exists(user.launcher().string() + ".new"));
  EXPECT_FALSE(fs::exists(user.launcher().string() + ".failed"));
  std::string confirmation = test::read_file(user.data_dir() / "launcher-ok-0.2.0");
  EXPECT_THAT(confirmation, ::testing::MatchesRegex("[0-9]+ 0\\.2\\.0"));
  InstalledState state = user.state();
  ASSERT_EQ(state.highest_seen.count("launcher/stable"), 1u) << "the old launcher records the release";
  EXPECT_EQ(state.highest_seen["launcher/stable"].version, "0.2.0");
  EXPECT_EQ(state.first_start_pending, "1.0.0") << "the game was not started";

  // The next start is the new launcher, up to date; a new game version installs as usual.
  feed.publish_game("1.1.0", 2000);
  r = user.run({"--headless", "--no-play"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(lines_of(r.out), ElementsAre("launcher 0.2.0 channel stable platform linux-x86_64",
                                           "launcher up to date", "installing game 1.1.0 (installed: 1.0.0)",
                                           "  Downloading", "  Installing", "  Verifying", "installed game 1.1.0"));
}

TEST(SelfUpdateE2e, ALauncherThatNeverConfirmsIsReplacedByThePreviousOne) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  // The "new launcher" is a program that ends at once without confirming its start.
  feed.publish_launcher("0.2.0", 200, client_program());
  feed.publish_game("1.0.0", 1000);
  feed.serve();
  User user(root.path() / "user");

  test::RunResult r = user.run({"--headless", "--no-play"}, {{"QLM_CLIENT_MODE", "exit:1"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  Lines lines = lines_of(r.out);
  EXPECT_TRUE(in_order(lines, {"launcher 0.1.0 channel stable platform linux-x86_64", "launcher update 0.2.0 found",
                               "launcher update failed, staying on 0.1.0: the new launcher ended at once (exit code: 1)",
                               "installing game 1.0.0 (installed: none)", "installed game 1.0.0"}))
      << r.out;
  // The program printed the hand-over command line it was given.
  EXPECT_THAT(r.out, HasSubstr("zo_client args: [--after-update] [0.1.0] [--parent-pid] ["));
  EXPECT_THAT(r.out, HasSubstr("] [--headless] [--no-play]\n"));

  EXPECT_THAT(version_of(user.launcher()), StartsWith("Quellmoor launcher 0.1.0 "));
  EXPECT_TRUE(fs::exists(user.launcher().string() + ".failed"));
  EXPECT_FALSE(fs::exists(user.launcher().string() + ".old"));
  EXPECT_FALSE(fs::exists(user.data_dir() / "launcher-restore-pending"));
  EXPECT_EQ(user.state().highest_seen.count("launcher/stable"), 0u);
}

// How many times the access log shows a download of `path`.
int downloads_of(const std::string& log, const std::string& path) {
  int count = 0;
  for (const std::string& line : lines_of(log)) {
    if (line.starts_with("GET " + path + " ")) ++count;
  }
  return count;
}

TEST(SelfUpdateE2e, ANewLauncherBelowTheListsVersionIsRolledBackOnce) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release();
  User user(root.path() / "user");
  test::RunResult r = user.run({"--headless", "--no-play"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The 0.2.0 build published as 0.3.0: it confirms under its own version, never the list's.
  feed.publish_launcher("0.3.0", 300, launcher_build("v2"));

  r = user.run({"--headless", "--no-play"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  Lines lines = lines_of(r.out);
  EXPECT_TRUE(in_order(lines, {"launcher update 0.3.0 found",
                               "launcher update failed, staying on 0.1.0: the new launcher did not "
                               "confirm its start within 20s",
                               "game 1.0.0 up to date"}))
      << r.out;
  // The new launcher did not start a second update while the first was not confirmed.
  EXPECT_TRUE(in_order(lines, {"launcher 0.2.0 channel stable platform linux-x86_64",
                               "launcher check skipped: an earlier launcher update is not finished yet"}))
      << r.out;
  EXPECT_EQ(downloads_of(feed.access_log(), "/files/launcher/0.3.0/Quellmoor"), 1) << feed.access_log();

  EXPECT_THAT(version_of(user.launcher()), StartsWith("Quellmoor launcher 0.1.0 "));
  EXPECT_THAT(version_of(user.launcher().string() + ".failed"), StartsWith("Quellmoor launcher 0.2.0 "));
  EXPECT_FALSE(fs::exists(user.launcher().string() + ".old"));
  EXPECT_FALSE(fs::exists(user.launcher().string() + ".new"));
  EXPECT_FALSE(fs::exists(user.data_dir() / "launcher-restore-pending"));
  EXPECT_EQ(user.state().highest_seen.count("launcher/stable"), 0u);
}

// Self-updating launchers started on one data folder, all at once or 0.2 s apart: one hands
// over, the others wait for the change lock, find the update under way or done, and go on.
TEST(SelfUpdateE2e, LaunchersStartedTogetherUpdateOnce) {
  for (auto apart : {0ms, 200ms}) {
    SCOPED_TRACE(fmt::format("{} ms apart", apart.count()));
    test::TempDir root;
    Feed feed(root.path() / "feed");
    feed.serve_first_release();
    User user(root.path() / "user");
    test::RunResult r = user.run({"--headless", "--no-play"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    feed.publish_launcher("0.2.0", 200, launcher_build("v2"));

    const int count = apart == 0ms ? 6 : 2;
    std::vector<std::function<test::RunResult()>> jobs;
    for (int i = 0; i < count; ++i) {
      jobs.push_back([&, i] {
        std::this_thread::sleep_for(i * apart);
        return user.run({"--headless", "--no-play"});
      });
    }
    int handed_over = 0;
    for (const test::RunResult& result : run_together(jobs)) {
      EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 5) << result.exit_code << result.out << result.err;
      EXPECT_EQ(result.out.find("Text file busy"), std::string::npos) << result.out;
      if (result.exit_code == 5) ++handed_over;
    }
    EXPECT_GE(handed_over, 1);
    // The new launchers end once their clean-up is over.
    for (int i = 0; i < 300 && fs::exists(user.launcher().string() + ".old"); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_THAT(version_of(user.launcher()), StartsWith("Quellmoor launcher 0.2.0 "));
    for (const char* leftover : {".old", ".new", ".download", ".new.staging"}) {
      EXPECT_FALSE(fs::exists(user.launcher().string() + leftover)) << leftover;
    }
    EXPECT_FALSE(fs::exists(user.data_dir() / "launcher-restore-pending"));
    r = user.run({"--headless", "--no-play"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr("launcher up to date\n"));
  }
}

// Stops the stand-in programs whose "(pid N)" line is in `out`.
void stop_programs_of(const std::string& out) {
  static const std::regex pid(R"(\(pid ([0-9]+)\))");
  for (std::sregex_iterator it(out.begin(), out.end(), pid), end; it != end; ++it) {
    ::kill(static_cast<pid_t>(std::stoi((*it)[1].str())), SIGKILL);
  }
}

// The launcher killed while it waits for a new launcher that never confirms: the update stays
// unfinished until the next launcher that starts, at any path, puts the previous launcher back
// at the path the marker names.
TEST(SelfUpdateE2e, AnUpdateLeftByAKilledLauncherIsUndoneByTheNextStartAnywhere) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release();
  User user(root.path() / "user");
  test::RunResult r = user.run({"--headless", "--no-play"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  feed.publish_launcher("0.2.0", 200, client_program());
  const fs::path exe = user.launcher();

  r = user.run({"--headless", "--no-play"},
               {{"QLM_TEST_KILL_AT", "swap-started-new"}, {"QLM_CLIENT_MODE", "run:30"}});
  EXPECT_EQ(r.exit_code, 137) << r.out << r.err;
  EXPECT_EQ(test::read_file(exe), test::read_file(client_program()));
  EXPECT_TRUE(on_disk(exe.string() + ".old"));
  EXPECT_TRUE(on_disk(user.data_dir() / "launcher-restore-pending"));

  // A copy of the launcher elsewhere (the feed no longer offers a launcher update).
  feed.publish_launcher("0.1.0", 300, launcher_build("v1"));
  const fs::path other = root.path() / "downloads" / "Quellmoor";
  fs::create_directories(other.parent_path());
  fs::copy_file(launcher_build("v1"), other);
  test::RunResult again = user.run_copy(other, {"--headless", "--no-play"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(test::read_file(exe), test::read_file(launcher_build("v1")));
  EXPECT_EQ(test::read_file(exe.string() + ".failed"), test::read_file(client_program()));
  EXPECT_FALSE(on_disk(exe.string() + ".old"));
  EXPECT_FALSE(on_disk(user.data_dir() / "launcher-restore-pending"));
  EXPECT_THAT(test::read_file(user.data_dir() / "launcher.log"),
              HasSubstr(fmt::format(" put the previous launcher back at {}: its update was never confirmed\n",
                                    exe.string())));
  EXPECT_THAT(version_of(exe), StartsWith("Quellmoor launcher 0.1.0 "));
  stop_programs_of(r.out);
}

// The same with a new launcher that runs but never confirms the list's version (the 0.2.0 build
// published as 0.3.0): it keeps the previous copy and the marker, and its own next start at the
// installed path puts the previous launcher back.
TEST(SelfUpdateE2e, ANewLauncherLeftAloneThatNeverConfirmedIsUndoneAtItsNextStart) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release();
  User user(root.path() / "user");
  test::RunResult r = user.run({"--headless", "--no-play"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  feed.publish_launcher("0.3.0", 300, launcher_build("v2"));
  const fs::path exe = user.launcher();

  r = user.run({"--headless", "--no-play"}, {{"QLM_TEST_KILL_AT", "swap-started-new"}});
  EXPECT_EQ(r.exit_code, 137) << r.out << r.err;
  wait_for_new_launchers(user);
  EXPECT_THAT(version_of(exe), StartsWith("Quellmoor launcher 0.2.0 "));
  EXPECT_EQ(test::read_file(exe.string() + ".old"), test::read_file(launcher_build("v1")));
  EXPECT_TRUE(on_disk(user.data_dir() / "launcher-restore-pending"));

  feed.publish_launcher("0.1.0", 400, launcher_build("v1"));
  test::RunResult again = user.run({"--headless", "--no-play"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(version_of(exe), StartsWith("Quellmoor launcher 0.1.0 "));
  EXPECT_EQ(test::read_file(exe.string() + ".failed"), test::read_file(launcher_build("v2")));
  EXPECT_FALSE(on_disk(exe.string() + ".old"));
  EXPECT_FALSE(on_disk(user.data_dir() / "launcher-restore-pending"));
  EXPECT_THAT(test::read_file(user.data_dir() / "launcher.log"),
              HasSubstr(" put the previous launcher back: its update was never confirmed\n"));
}

// The index of the first line at or after `from` that holds every one of `parts`, or npos.
std::size_t find_line(const Lines& lines, const std::vector<std::string>& parts, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string& part) { return lines[i].find(part) != std::string::npos; })) {
      return i;
    }
  }
  return std::string::npos;
}

// The system calls of a real update from a .tar.gz, traced: the launcher taken from the archive
// is flushed before it is renamed, and so is the staged launcher before it takes the installed
// path, whose folder is flushed after that rename.
TEST(SelfUpdateE2e, ALauncherFromAnArchiveReachesTheDiskBeforeItTakesThePath) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release();
  User user(root.path() / "user");
  test::RunResult r = user.run({"--headless", "--no-play"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  feed.publish_launcher("0.2.0", 200, launcher_build("v2"), {"--archive", "tar.gz"});

  const fs::path trace = root.path() / "trace";
  r = user.run_wrapped({"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace.string(), "-e",
                        "trace=fsync,fdatasync,rename,renameat,renameat2"},
                       {"--headless", "--no-play"},
                       // The leak checker of a sanitizer build cannot run under a tracer.
                       {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
  if (r.exit_code != 5 && r.err.find("strace: ") != std::string::npos &&
      r.err.find("Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "tracing processes is not permitted here: " << r.err;
  }
  ASSERT_EQ(r.exit_code, 5) << r.out << r.err;
  wait_for_new_launchers(user);
  const Lines calls = lines_of(test::read_file(trace));
  const std::string exe = user.launcher().string();
  const std::string entry = exe + ".new.staging/Quellmoor";

  const std::size_t extracted_synced = find_line(calls, {"fsync(", "<" + entry + ">", "= 0"});
  const std::size_t staged = find_line(calls, {"rename", "\"" + entry + "\", ", "\"" + exe + ".new\"", "= 0"});
  ASSERT_NE(staged, std::string::npos) << "no rename of the extracted launcher";
  EXPECT_LT(extracted_synced, staged) << "the extracted launcher was not flushed before its rename";

  const std::size_t new_synced = find_line(calls, {"fsync(", "<" + exe + ".new>", "= 0"}, staged);
  const std::size_t placed = find_line(calls, {"rename", "\"" + exe + ".new\", ", "\"" + exe + "\")", "= 0"});
  ASSERT_NE(placed, std::string::npos) << "no rename of the staged launcher over the installed one";
  EXPECT_LT(new_synced, placed) << "the staged launcher was not flushed before it took the path";
  EXPECT_NE(find_line(calls, {"fsync(", "<" + user.launcher().parent_path().string() + ">", "= 0"}, placed),
            std::string::npos)
      << "the folder was not flushed after the rename";
}

}  // namespace
}  // namespace qlm::e2e
