// The headless run of the built launcher against a real signed feed: console lines, exit codes
// and the files left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/fs.h"
#include "tests/e2e/e2e_fixture.h"
#include "zo_launcher/build_info.h"

namespace qlm::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using Lines = std::vector<std::string>;

// The first console line of every headless run of the v1 build.
const std::string kFirst = "launcher 0.1.0 channel stable platform linux-x86_64";
// The three stage lines printed between "installing" and "installed", each indented by two spaces.
const Lines kStages = {"  Downloading", "  Installing", "  Verifying"};

// The server a started game is given when the feed names none: the built-in host with port 4000.
std::string default_server() { return fmt::format("{}:4000", build::kDefaultServerHost); }

Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A full first install of 1.0.0 as the console prints it.
Lines first_install(const std::string& version = "1.0.0") {
  // For "1.0.0" this gives six lines: kFirst, "launcher up to date", "installing game 1.0.0
  // (installed: none)", the three stages and "installed game 1.0.0".
  return concat({{kFirst, "launcher up to date", fmt::format("installing game {} (installed: none)", version)},
                 kStages,
                 {fmt::format("installed game {}", version)}});
}

// One first-start watch of 10 s serves every first install here: the users run side by side.
TEST(HeadlessE2e, FirstInstallsStartsAndTheUninstall) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  // The release names the game server and one news entry, so the started line, state.json and
  // news-cache.json all show them.
  feed.serve_first_release({"--server", "127.0.0.1:4100", "--news", "2025-01-01|Welcome to Quellmoor|"});
  User play(root.path() / "play"), no_play(root.path() / "no-play"), crash(root.path() / "crash"),
      quick(root.path() / "quick");

  std::chrono::steady_clock::duration play_time{}, quick_time{};
  // Wraps a job so its wall time lands in `took`; the durations are locals that outlive
  // run_together.
  auto timed = [](std::chrono::steady_clock::duration& took, auto run) {
    return [&took, run] {
      auto start = std::chrono::steady_clock::now();
      test::RunResult r = run();
      took = std::chrono::steady_clock::now() - start;
      return r;
    };
  };
  // The four users run at once, so their 10 s first-start watches overlap instead of adding up.
  auto results = run_together({
      timed(play_time, [&] { return play.run({"--headless"}); }),
      [&] { return no_play.run({"--headless", "--no-play"}); },
      [&] { return crash.run({"--headless"}, {{"QLM_CLIENT_MODE", "exit:3"}}); },
      timed(quick_time, [&] { return quick.run({"--headless"}, {{"QLM_CLIENT_MODE", "exit:0"}}); }),
  });
  const std::string started = "started game (pid N) with server 127.0.0.1:4100";

  // A first install with play: the launcher ends after the 10 s watch; the game runs on.
  const test::RunResult& p = results[0];
  EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_THAT(lines_of(p.out), ElementsAreArray(concat({first_install(), {started}})));
  EXPECT_EQ(p.err, "");
  // The launcher with play waits out the whole first-start watch before it ends.
  EXPECT_GE(play_time, std::chrono::seconds(10));
  EXPECT_TRUE(play.game_running()) << "the game runs on after the launcher has ended";
  InstalledState state = play.state();
  EXPECT_EQ(state.current_version, "1.0.0");
  // A watched first start clears the pending marker.
  EXPECT_EQ(state.first_start_pending, std::nullopt);
  EXPECT_EQ(state.last_server, "127.0.0.1:4100");
  EXPECT_THAT(play.entries("game"), ElementsAre("1.0.0"));
  // A superset check, since the run may leave further files; a downloads folder must not remain.
  EXPECT_THAT(play.entries(), ::testing::IsSupersetOf({"game", "game.lock", "news-cache.json", "state.json", "zo_client.log"}));
  EXPECT_THAT(play.entries(), ::testing::Not(::testing::Contains("downloads")));
  std::string client_log = test::read_file(play.data_dir() / "zo_client.log");
  EXPECT_THAT(client_log, StartsWith("[launcher] server 127.0.0.1:4100, game 1.0.0, launcher 0.1.0, started epoch "));
  EXPECT_THAT(client_log, ::testing::HasSubstr("zo_client args: [--server] [127.0.0.1:4100]\n"));
  EXPECT_THAT(test::read_file(play.data_dir() / "news-cache.json"), ::testing::HasSubstr("Welcome to Quellmoor"));

  // "--no-play": installed, not started; the first start is still to be watched.
  const test::RunResult& n = results[1];
  EXPECT_EQ(n.exit_code, 0) << n.out << n.err;
  EXPECT_THAT(lines_of(n.out), ElementsAreArray(first_install()));
  // Without play the first start is still pending, and no game.lock was written.
  EXPECT_EQ(no_play.state().first_start_pending, "1.0.0");
  EXPECT_FALSE(fs::exists(no_play.data_dir() / "game.lock"));

  // A first start that ends at once with a non-zero code.
  const test::RunResult& c = results[2];
  // A client exiting at once with 3 makes the launcher end with 4, and the pending marker is
  // cleared all the same.
  EXPECT_EQ(c.exit_code, 4) << c.out << c.err;
  EXPECT_THAT(lines_of(c.out),
              ElementsAreArray(concat({first_install(), {started,
                                       "the new version ended at once (exit code: 3); Settings offers the previous version"}})));
  EXPECT_EQ(crash.state().first_start_pending, std::nullopt);

  // A first start that ends at once with 0 is a good start, and needs no 10 s.
  const test::RunResult& q = results[3];
  EXPECT_EQ(q.exit_code, 0) << q.out << q.err;
  EXPECT_THAT(lines_of(q.out), ElementsAreArray(concat({first_install(), {started}})));
  // A clean exit at once ends the watch early.
  EXPECT_LT(quick_time, std::chrono::seconds(10));

  // Up to date, without play.
  test::RunResult again = no_play.run({"--headless", "--no-play"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(lines_of(again.out), ElementsAre(kFirst, "launcher up to date", "game 1.0.0 up to date"));

  // Up to date with play, first start already watched: no watch, so an early exit goes unseen.
  test::RunResult later = quick.run({"--headless"}, {{"QLM_CLIENT_MODE", "exit:3"}});
  EXPECT_EQ(later.exit_code, 0) << later.out << later.err;
  EXPECT_THAT(lines_of(later.out), ElementsAre(kFirst, "launcher up to date", "game 1.0.0 up to date", started));

  // The uninstall refuses while the game runs (and runs alone, "--headless" has no effect).
  for (const fs::path& f : {play.menu_folder() / "Quellmoor.desktop", play.desktop_folder() / "Quellmoor.desktop",
                            play.menu_folder() / "Quellmoor-uninstall.desktop"}) {
    test::write_file(f, "[Desktop Entry]\nType=Application\nName=Quellmoor\nExec=Quellmoor\n");
  }
  // The game started above still runs, so the uninstall refuses on standard error and changes
  // nothing.
  test::RunResult refused = play.run({"--uninstall", "--headless"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "uninstall: close the game first\n");
  EXPECT_TRUE(fs::exists(play.data_dir() / "state.json"));
  EXPECT_TRUE(fs::exists(play.menu_folder() / "Quellmoor.desktop"));

  // With the game stopped, the uninstall is allowed.
  play.stop_game();
  test::RunResult removed = play.run({"--headless", "--uninstall"});
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(removed.err, fmt::format("Quellmoor was removed. You can delete the folder {} now.\n",
                                     play.data_dir().string()));
  // The data folder is emptied but kept, and the launcher copy in ~/bin stays because it lies
  // outside it.
  EXPECT_THAT(play.entries(), ElementsAre()) << "nothing is left; the launcher runs from elsewhere";
  EXPECT_TRUE(fs::exists(play.data_dir()));
  EXPECT_TRUE(fs::is_empty(play.menu_folder()));
  EXPECT_TRUE(fs::is_empty(play.desktop_folder()));
  EXPECT_TRUE(fs::exists(play.launcher()));
}

TEST(HeadlessE2e, UpdatesKeepThePreviousVersionRefuseReplaysAndSurviveAFailedInstall) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release();
  User user(root.path() / "user");
  test::RunResult r = user.run({"--headless", "--no-play"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The signed lists of 1.0.0 are saved to be replayed later.
  fs::copy(feed.dir() / "stable", root.path() / "lists-1.0.0");

  // Published as tar.gz; the update must keep 1.0.0 as the previous version.
  feed.publish_game("1.1.0", 2000, {"--archive", "tar.gz"});
  r = user.run({"--headless", "--no-play"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(lines_of(r.out), ElementsAreArray(concat({{kFirst, "launcher up to date", "installing game 1.1.0 (installed: 1.0.0)"},
                                                        kStages,
                                                        {"installed game 1.1.0"}})));
  EXPECT_EQ(user.state().previous_version, "1.0.0");
  EXPECT_THAT(user.entries("game"), ElementsAre("1.0.0", "1.1.0"));

  feed.publish_game("1.2.0", 3000);
  r = user.run({"--headless", "--no-play"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Only the current and previous versions are kept, so the arrival of 1.2.0 removes 1.0.0.
  EXPECT_THAT(user.entries("game"), ElementsAre("1.1.0", "1.2.0")) << "1.0.0 is pruned";
  InstalledState state = user.state();
  EXPECT_EQ(state.current_version, "1.2.0");
  EXPECT_EQ(state.previous_version, "1.1.0");
  EXPECT_EQ(state.installed_sha256.size(), 2u);
  // The highest version seen on the stable game list is 1.2.0, so a list naming anything lower
  // counts as older.
  ASSERT_EQ(state.highest_seen.count("game/stable"), 1u);
  EXPECT_EQ(state.highest_seen["game/stable"].version, "1.2.0");

  // A replayed older signed list is refused; the installed version starts.
  fs::copy(root.path() / "lists-1.0.0", feed.dir() / "stable", fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  r = user.run({"--headless"}, {{"QLM_CLIENT_MODE", "exit:0"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(lines_of(r.out), ElementsAre(kFirst, "launcher up to date", "offline: ignored an older update list (1.0.0)",
                                           "started game (pid N) with server " + default_server()));
  EXPECT_EQ(user.state().current_version, "1.2.0");

  // A damaged download fails the install; the installed version stays and starts.
  feed.publish_game("1.3.0", 4000, {"--corrupt"});
  r = user.run({"--headless"}, {{"QLM_CLIENT_MODE", "exit:0"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  Lines lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_THAT(Lines(lines.begin(), lines.begin() + 4),
              ElementsAre(kFirst, "launcher up to date", "installing game 1.3.0 (installed: 1.2.0)", "  Downloading"));
  EXPECT_THAT(lines[4], StartsWith("install failed: "));
  EXPECT_EQ(lines[5], "keeping the installed version");
  EXPECT_EQ(lines[6], "started game (pid N) with server " + default_server());
  EXPECT_EQ(user.state().current_version, "1.2.0");
  EXPECT_THAT(user.entries("game"), ElementsAre("1.1.0", "1.2.0"));
  // The failed download leaves nothing in the downloads folder.
  EXPECT_TRUE(user.entries("downloads").empty());

  // The same failure with nothing installed ends the run.
  User fresh(root.path() / "fresh");
  r = fresh.run({"--headless"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[2], "installing game 1.3.0 (installed: none)");
  EXPECT_THAT(lines[4], StartsWith("install failed: "));
  EXPECT_FALSE(fs::exists(fresh.data_dir() / "game.lock"));
}

// Folders are judged by what they are: versions named like an install's temporary folders
// install, survive later starts (and their recovery) and start; a current version whose folder
// was deleted is installed again by the next run.
TEST(HeadlessE2e, VersionsNamedLikeTemporaryFoldersAndADeletedCurrentFolder) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.publish_launcher("0.1.0", 100, launcher_build("v1"));
  feed.serve();
  User user(root.path() / "user");
  const std::string started = "started game (pid N) with server " + default_server();
  // Versions whose names end like an install's temporary folders; they must be treated as versions
  // all the same.
  const std::string staging = "1.3.0-rc.staging", replaced = "1.4.0-x.replaced";

  feed.publish_game(staging, 1000);
  test::RunResult r = user.run({"--headless", "--no-play"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(lines_of(r.out), ElementsAreArray(first_install(staging)));

  // The deleted current folder: installed again, not "nothing to do".
  fs::remove_all(user.data_dir() / "game" / staging);
  r = user.run({"--headless", "--no-play"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(lines_of(r.out), ElementsAreArray(first_install(staging)));
  // Two starts in a row, so the first start's recovery is seen not to remove the folder either.
  for (int start = 0; start < 2; ++start) {
    r = user.run({"--headless"}, {{"QLM_CLIENT_MODE", "exit:0"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(lines_of(r.out), ElementsAre(kFirst, "launcher up to date",
                                             fmt::format("game {} up to date", staging), started));
    EXPECT_THAT(user.entries("game"), ElementsAre(staging));
  }

  feed.publish_game(replaced, 2000);
  r = user.run({"--headless", "--no-play"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(lines_of(r.out), ElementsAreArray(concat({{kFirst, "launcher up to date",
                                                         fmt::format("installing game {} (installed: {})", replaced, staging)},
                                                        kStages,
                                                        {fmt::format("installed game {}", replaced)}})));
  for (int start = 0; start < 2; ++start) {
    r = user.run({"--headless"}, {{"QLM_CLIENT_MODE", "exit:0"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(lines_of(r.out), ElementsAre(kFirst, "launcher up to date",
                                             fmt::format("game {} up to date", replaced), started));
    // Both folders stay, as the current and the previous version.
    EXPECT_THAT(user.entries("game"), ElementsAre(staging, replaced));
  }
  InstalledState state = user.state();
  EXPECT_EQ(state.current_version, replaced);
  EXPECT_EQ(state.previous_version, staging);
  // The client log shows the version that was started.
  EXPECT_THAT(test::read_file(user.data_dir() / "zo_client.log"),
              ::testing::HasSubstr(fmt::format("game {}, launcher 0.1.0", replaced)));
}

TEST(HeadlessE2e, ListsThisLauncherCannotUse) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  // The game needs launcher 0.2.0 while the v1 build is 0.1.0; the run ends with 6 and installs
  // nothing.
  feed.serve_first_release({"--min-launcher", "0.2.0"});
  User user(root.path() / "user");
  test::RunResult r = user.run({"--headless"});
  EXPECT_EQ(r.exit_code, 6) << r.out << r.err;
  EXPECT_THAT(lines_of(r.out), ElementsAre(kFirst, "launcher up to date", "the game needs launcher 0.2.0 or newer"));

  // The same version republished with a later published value than the first list's 1000, now only
  // for Windows: the run ends with 2 and creates no game folder.
  feed.publish_game("1.0.0", 1001, {"--platform", "windows-x86_64"});
  r = user.run({"--headless"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_THAT(lines_of(r.out), ElementsAre(kFirst, "launcher up to date",
                                           "unavailable: There's no download for this computer yet."));
  EXPECT_FALSE(fs::exists(user.data_dir() / "game"));
}

TEST(HeadlessE2e, OfflineStartsWhatIsInstalled) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release();
  User user(root.path() / "user"), fresh(root.path() / "fresh");
  ASSERT_EQ(user.run({"--headless", "--no-play"}).exit_code, 0);
  // The server goes; the port lock stays, so every connection fails.
  feed.stop();

  // The installed user and a user with nothing installed run offline at once.
  auto results = run_together({
      [&] { return user.run({"--headless"}, {{"QLM_CLIENT_MODE", "exit:0"}}); },
      [&] { return fresh.run({"--headless"}); },
  });
  Lines lines = lines_of(results[0].out);
  EXPECT_EQ(results[0].exit_code, 0) << results[0].out << results[0].err;
  ASSERT_EQ(lines.size(), 4u) << results[0].out;
  EXPECT_EQ(lines[0], kFirst);
  // Each offline line starts with the URL that failed; the error text after it is left unchecked.
  EXPECT_THAT(lines[1], StartsWith("launcher check skipped: https://127.0.0.1:18443/stable/launcher.json"));
  EXPECT_THAT(lines[2], StartsWith("offline: https://127.0.0.1:18443/stable/game.json"));
  EXPECT_EQ(lines[3], "started game (pid N) with server " + default_server());

  lines = lines_of(results[1].out);
  // Offline with nothing installed ends with 2 after three lines.
  EXPECT_EQ(results[1].exit_code, 2) << results[1].out << results[1].err;
  ASSERT_EQ(lines.size(), 3u) << results[1].out;
  EXPECT_THAT(lines[2], StartsWith("offline: "));

  // Offline without play: the three lines, with no start.
  test::RunResult r = user.run({"--headless", "--no-play"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 3u) << r.out;
}

// The console lines are output only: with a stream closed, full or a pipe whose reader has gone,
// the cycle runs to its end and ends with its own code.
TEST(HeadlessE2e, ConsoleStreamsThatCannotBeWrittenChangeNothing) {
  using test::Stream;
  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release();
  const std::pair<Stream, Stream> streams[] = {
      {Stream::ReaderGone, Stream::Captured}, {Stream::Closed, Stream::Captured},
      {Stream::Full, Stream::Captured},       {Stream::ReaderGone, Stream::ReaderGone},
      {Stream::Closed, Stream::Closed},       {Stream::Captured, Stream::Full},
  };
  std::vector<std::unique_ptr<User>> users;
  std::vector<std::function<test::RunResult()>> jobs;
  for (const auto& [out, err] : streams) {
    users.push_back(std::make_unique<User>(root.path() / fmt::format("user{}", users.size())));
    // Each job holds a reference to a User owned by a unique_ptr, so the reference stays valid as
    // the vector grows.
    jobs.push_back([&user = *users.back(), out, err] {
      return user.run_with_streams({"--headless"}, out, err, {{"QLM_CLIENT_MODE", "exit:0"}});
    });
  }
  auto results = run_together(jobs);
  for (std::size_t i = 0; i < users.size(); ++i) {
    SCOPED_TRACE(fmt::format("out {}, err {}", static_cast<int>(streams[i].first),
                             static_cast<int>(streams[i].second)));
    EXPECT_EQ(results[i].exit_code, 0) << results[i].out << results[i].err;
    EXPECT_EQ(users[i]->state().current_version, "1.0.0");
    EXPECT_THAT(users[i]->entries("game"), ElementsAre("1.0.0"));
    // A game.lock holding a pid shows that the game was started even with impaired streams.
    EXPECT_TRUE(users[i]->game_pid().has_value()) << "the game was started";
  }
  // Offline with nothing installed still ends with 2.
  feed.stop();
  User fresh(root.path() / "fresh");
  // Offline with nothing installed gives 2 with output's reader gone and a full error stream.
  EXPECT_EQ(fresh.run_with_streams({"--headless"}, Stream::ReaderGone, Stream::Full).exit_code, 2);
}

// A record or marker that is not a regular file, or far too large, reads as a damaged one: the
// run ends (nothing waits on a pipe or reads a device to no end) with the code a damaged file
// gives.
TEST(HeadlessE2e, OddLocalFilesReadAsDamaged) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release();
  struct Row {
    std::string file;
    std::optional<test::OddFile> kind;  // nothing: damaged content
  };
  std::vector<Row> rows;
  // Each of the four files is tried in every odd form and with damaged content.
  for (const char* file : {"state.json", "game.lock", "news-cache.json", "launcher.log"}) {
    rows.push_back({file, std::nullopt});
    for (test::OddFile kind : test::kOddFiles) rows.push_back({file, kind});
  }
  const Lines installed_and_started =
      concat({first_install(), {"started game (pid N) with server " + default_server()}});
  // A folder at "state.json" is read as a damaged file too, but the install's save cannot
  // replace a folder: the install fails as for any state file that cannot be written.
  auto expected_code = [](const Row& row) {
    // Only a folder at state.json fails the install, with 3; every other row installs and starts.
    return row.file == "state.json" && row.kind == test::OddFile::Folder ? 3 : 0;
  };
  // The expected lines for that row: all three stages pass, then saving state.json fails with the
  // system's text for EISDIR.
  const Lines save_failed =
      concat({{kFirst, "launcher up to date", "installing game 1.0.0 (installed: none)"}, kStages,
              {fmt::format("install failed: writing state.json: {}",
                           platform::system_error_text(EISDIR))}});
  std::vector<std::unique_ptr<User>> users;
  std::vector<std::function<test::RunResult()>> jobs;
  for (const Row& row : rows) {
    users.push_back(std::make_unique<User>(root.path() / fmt::format("user{}", users.size())));
    const fs::path path = users.back()->data_dir() / row.file;
    if (row.kind) {
      // One byte over the record read limit, for the kinds where the size matters.
      test::make_odd_file(path, *row.kind, platform::kRecordReadLimit + 1);
    } else {
      // JSON cut off mid-array.
      test::write_file(path, "{\"damaged\": [");
    }
    jobs.push_back([&user = *users.back()] {
      return user.run({"--headless"}, {{"QLM_CLIENT_MODE", "exit:0"}});
    });
  }
  auto results = run_together(jobs);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].file + ", " + (rows[i].kind ? test::odd_file_name(*rows[i].kind) : "damaged"));
    const int code = expected_code(rows[i]);
    EXPECT_EQ(results[i].exit_code, code) << results[i].out << results[i].err;
    EXPECT_THAT(lines_of(results[i].out),
                ElementsAreArray(code == 0 ? installed_and_started : save_failed));
  }
}

TEST(UninstallE2e, TheInstalledLauncherRemovesEverythingButItself) {
  test::TempDir root;
  User user(root.path() / "user");
  // A copy of the launcher inside the data folder, run from there.
  const fs::path installed = user.data_dir() / "Quellmoor";
  fs::create_directories(user.data_dir() / "game" / "1.0.0");
  fs::copy_file(user.launcher(), installed);
  // The records, logs, rotated log, old launcher and game client the uninstall must remove.
  for (const char* name : {"state.json", "launcher.log", "launcher.log.1", "news-cache.json", "zo_client.log",
                           "Quellmoor.old", "game/1.0.0/zo_client"}) {
    test::write_file(user.data_dir() / name, "x");
  }
  test::write_file(user.menu_folder() / "Quellmoor.desktop", "[Desktop Entry]\n");
  test::write_file(user.menu_folder() / "Quellmoor-uninstall.desktop", "[Desktop Entry]\n");
  test::write_file(user.menu_folder() / "Other.desktop", "[Desktop Entry]\n");

  test::RunResult r = user.run_copy(installed, {"--uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, fmt::format("Quellmoor was removed. You can delete the folder {} now.\n", user.data_dir().string()));
  // Only the running launcher is left in the data folder.
  EXPECT_THAT(user.entries(), ElementsAre("Quellmoor"));
  std::vector<std::string> menu;
  for (const auto& entry : fs::directory_iterator(user.menu_folder())) menu.push_back(entry.path().filename());
  // Entries of other programs in the menu folder stay.
  EXPECT_THAT(menu, ElementsAre("Other.desktop")) << "only the launcher's own entries go";
}

}  // namespace
}  // namespace qlm::e2e
