// The window's worker against a real local feed (nginx on 127.0.0.1 with the test CA, lists
// signed by minisign, archives made by zip): the events each piece of work sends, in order, what
// it logs, and what it leaves on disk. Each event must be followed by a repaint request.
#include "zo_launcher/gui_worker.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/https_server.h"
#include "tests/support/run.h"
#include "tests/support/signing.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/data_lock.h"
#include "zo_launcher/state.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

namespace outcome {
using Offline = CheckOutcome::Offline;
using UpToDate = CheckOutcome::UpToDate;
using UpdateAvailable = CheckOutcome::UpdateAvailable;
using LauncherTooOld = CheckOutcome::LauncherTooOld;
using CheckFailed = CheckOutcome::CheckFailed;
}  // namespace outcome
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

// Folds the lambdas below into one visitor for std::visit: each base's operator() becomes an
// overload. The class type is deduced from the brace-initialised lambdas as an aggregate, so no
// deduction guide appears.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The texts match the expected vectors in the tests, with "-" for a missing installed version. For
// example, nothing installed and a listed 1.0.0 gives "UpdateAvailable(- to 1.0.0)", and offline
// with nothing installed gives "Offline(-)".
std::string describe(const CheckOutcome& outcome) {
  return std::visit(Overloaded{
                        [](const outcome::Offline& o) { return fmt::format("Offline({})", o.installed_version.value_or("-")); },
                        [](const outcome::UpToDate& o) { return fmt::format("UpToDate({})", o.installed_version); },
                        [](const outcome::UpdateAvailable& o) {
                          return fmt::format("UpdateAvailable({} to {})", o.installed_version.value_or("-"), o.manifest.version);
                        },
                        [](const outcome::LauncherTooOld& o) { return fmt::format("LauncherTooOld({})", o.needed_version); },
                        [](const outcome::CheckFailed& o) { return fmt::format("CheckFailed({})", o.message); },
                    },
                    outcome.value);
}

// An event as a short text; a run of Progress events reads as one "Progress".
std::string describe(const WorkerEvent& event) {
  // std::visit needs a lambda for every alternative of WorkerEvent, and all of them must return
  // the same type. That is why the lambdas that return a literal wrap it in std::string.
  return std::visit(Overloaded{
                        [](const event::CheckFinished& e) { return "CheckFinished " + describe(e.outcome); },
                        [](const event::LauncherUpdating& e) { return "LauncherUpdating " + e.text; },
                        [](const event::StageChanged& e) {
                          // The stage's name gives texts such as "Stage Downloading" and "Stage
                          // Verifying" in the expected sequences.
                          return fmt::format("Stage {}", std::string(install_stage_name(e.stage)));
                        },
                        [](const event::Progress&) { return std::string("Progress"); },
                        [](const event::InstallFinished& e) {
                          // A failed install with nothing left installed reads "InstallFinished
                          // failed -"; one that leaves 1.0.0 in use reads "InstallFinished failed
                          // 1.0.0".
                          return fmt::format("InstallFinished {} {}", e.failed ? "failed" : "ok",
                                             e.installed_version.value_or("-"));
                        },
                        [](const event::GameStart& e) {
                          // A start that carries an error text appends it, as in "GameStart The
                          // game could not be started."; a plain start is just "GameStart".
                          return e.error ? "GameStart " + *e.error : std::string("GameStart");
                        },
                        [](const event::GameClosedEarly& e) { return "GameClosedEarly " + e.text; },
                        [](const event::CloseWindow&) { return std::string("CloseWindow"); },
                        [](const event::Notice& e) { return "Notice " + e.text; },
                    },
                    event);
}

// Counts the worker's repaint requests so tests can check that events were followed by repaints.
// The count is atomic because the worker thread increments it while the test thread reads it.
class CountingRepaint final : public RepaintRequester {
 public:
  void request_repaint() override { ++count; }
  std::atomic<int> count{0};
};

// Helper programs built with the tests, such as the zo_client passed to the feed script.
fs::path program(std::string_view name) { return fs::path(QLM_BINARY_DIR) / "test-programs" / name; }

class WorkerTest : public ::testing::Test {
 protected:
  // stop() runs first, so the worker thread has been joined before game.lock is read and no game
  // can be started after the kill.
  void TearDown() override {
    stop();
    // A game the worker started is ended by the id it recorded.
    const std::string lock = read_file(data.path() / "game.lock");
    // An empty read means no game id was recorded, so nothing is killed.
    if (!lock.empty()) kill(std::stoi(lock), SIGKILL);
  }

  // Built anew on each call because every settings object gets its own HTTP client; start() and
  // fetch_manifest both take one. exe_path points at the file that a launcher update replaces,
  // which the launcher tests compare afterwards.
  LauncherSettings settings() {
    LauncherSettings s;
    s.data_dir = data.path();
    s.feed_url = server.base_url();
    s.channel = "stable";
    s.platform = "linux-x86_64";
    s.release_keys = test::release_keys();
    s.exe_path = bin.path() / "Quellmoor";
    s.retry_pause = 0ms;
    s.http_client = test::make_test_client();
    return s;
  }

  void start() {
    // Written only when missing, so a launcher already replaced in this fixture is not overwritten
    // by a later start.
    if (!fs::exists(bin.path() / "Quellmoor")) write_file(bin.path() / "Quellmoor", "the running launcher");
    auto [command_tx, command_rx] = make_channel<WorkerCommand>();
    auto [event_tx, event_rx] = make_channel<WorkerEvent>();
    commands = std::move(command_tx);
    events = std::move(event_rx);
    // The test keeps the command sender and the event receiver, and the worker thread owns the
    // other two ends. The lambda is mutable so the moved-in ends are not const when handed to
    // worker_main. finished turns true only after worker_main returns.
    worker = std::thread([s = settings(), rx = std::move(command_rx), tx = std::move(event_tx), this]() mutable {
      worker_main(s, rx, tx, repaint);
      finished = true;
    });
  }

  void stop() {
    // Replacing the sender drops the test's end of the command channel, and the worker returns
    // when it sees that. join() then waits for it; a worker that was never started is not joinable
    // and is skipped.
    commands = Sender<WorkerCommand>();  // the window is gone
    if (worker.joinable()) worker.join();
  }

  // Events until one matches `last` (by its text's start), up to 60 s.
  std::vector<std::string> events_until(std::string_view last) {
    // Polls every 5 ms and returns the texts up to and including the first whose start matches
    // `last`. Later events stay queued for the next call. Consecutive Progress texts are
    // collapsed, so Progress, Progress, Stage Installing yields "Progress", "Stage Installing".
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<WorkerEvent> e = events.try_receive();
      if (!e) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      // Remembered so send_install can take the manifest from the most recent UpdateAvailable.
      if (auto* check = std::get_if<event::CheckFinished>(&*e)) last_outcome = check->outcome;
      std::string text = describe(*e);
      if (!(text == "Progress" && !seen.empty() && seen.back() == "Progress")) seen.push_back(text);
      if (text.starts_with(last)) return seen;
    }
    // On timeout the test is marked failed but still gets what was seen, so its own expectation
    // prints the partial sequence.
    ADD_FAILURE() << "no event " << last << " within 60 s";
    return seen;
  }

  void publish_game(const std::string& version, std::vector<std::string> extra = {}) {
    // Each call gets a published time one greater than the last, 1'700'000'000 + 0, + 1, and so
    // on, so a republished list is newer than the previous one.
    std::vector<std::string> argv = {"/bin/bash",         fs::path(QLM_SOURCE_DIR) / "scripts/make-feed.sh",
                                     "game",              feed.path().string(),
                                     "--base",            server.base_url(),
                                     "--key",             test::key_path(1, ".sec").string(),
                                     "--version",         version,
                                     "--client",          program("zo_client").string(),
                                     "--published",       std::to_string(1'700'000'000 + published_step++)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    test::RunResult r = test::run_program(argv);
    // A fatal assertion here ends only this helper; the calling test goes on after it.
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void publish_launcher(const std::string& version, const std::string& script) {
    // The script is written to new-launcher and published as the launcher at `version`. After a
    // successful takeover the Quellmoor file holds the same bytes.
    write_file(bin.path() / "new-launcher", script);
    test::RunResult r = test::run_program(
        {"/bin/bash", fs::path(QLM_SOURCE_DIR) / "scripts/make-feed.sh", "launcher", feed.path().string(), "--base",
         server.base_url(), "--key", test::key_path(1, ".sec").string(), "--version", version, "--file",
         (bin.path() / "new-launcher").string(), "--published", "1700000000"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Installs 1.0.0 through the worker and clears its pending first start.
  void install_first_version() {
    publish_game("1.0.0", {"--client-mode", "run:30"});
    start();
    // back() is the CheckFinished itself, whatever events came before it.
    ASSERT_EQ(events_until("CheckFinished").back(), "CheckFinished UpdateAvailable(- to 1.0.0)");
    send_install();
    ASSERT_EQ(events_until("CheckFinished").back(), "CheckFinished UpToDate(1.0.0)");
  }

  void send_install() {
    // Requires that the last check offered an update; the install command carries a copy of that
    // check's manifest.
    ASSERT_TRUE(last_outcome && std::holds_alternative<outcome::UpdateAvailable>(last_outcome->value));
    commands.send(command::InstallUpdate{copy_manifest(std::get<outcome::UpdateAvailable>(last_outcome->value).manifest)});
  }

  void clear_first_start() {
    // Loads state.json, clears first_start_pending and saves it back, so the next Play is not
    // treated as a first start.
    Result<InstalledState> state = load_installed_state(data.path() / "state.json");
    ASSERT_TRUE(state.has_value());
    state->first_start_pending.reset();
    ASSERT_TRUE(save_installed_state(data.path() / "state.json", *state).has_value());
  }

  [[nodiscard]] std::string log() const { return read_file(data.path() / "launcher.log"); }

  TempDir data;
  TempDir feed;
  TempDir bin;
  // Members are initialised in declaration order, so feed must stay declared before server, which
  // serves feed's folder.
  test::HttpsServer server{feed.path()};
  CountingRepaint repaint;
  Sender<WorkerCommand> commands;
  Receiver<WorkerEvent> events;
  std::thread worker;
  std::atomic<bool> finished{false};
  std::optional<CheckOutcome> last_outcome;
  int published_step = 0;
};

TEST_F(WorkerTest, StartWithoutAnyListReportsOfflineAndLogsTheLauncherCheck) {
  start();
  EXPECT_EQ(events_until("CheckFinished"), std::vector<std::string>{"CheckFinished Offline(-)"});
  EXPECT_NE(log().find(" launcher update check: "), std::string::npos) << log();
  EXPECT_NE(log().find(" game update list: "), std::string::npos) << log();
  // At least one repaint, since CheckFinished is an event.
  EXPECT_GE(repaint.count.load(), 1);
  stop();  // the worker ends once the window's command end is gone
  EXPECT_TRUE(finished);
}

TEST_F(WorkerTest, StartWithANewLauncherThatTakesOverClosesTheWindow) {
  // The new launcher only writes its pid and version to launcher-ok-0.2.0, so the takeover can be
  // seen on disk.
  publish_launcher("0.2.0", fmt::format("#!/bin/sh\nprintf '%s 0.2.0' \"$$\" > '{}'\n",
                                        (data.path() / "launcher-ok-0.2.0").string()));
  publish_game("1.0.0");
  start();
  EXPECT_EQ(events_until("CloseWindow"),
            (std::vector<std::string>{"LauncherUpdating Updating the launcher to 0.2.0…", "CloseWindow"}));
  // The worker ends at once: no game check, no command read.
  for (int i = 0; i < 100 && !finished; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(finished);
  // Nothing follows CloseWindow in the event channel.
  EXPECT_FALSE(events.try_receive().has_value());
  EXPECT_EQ(read_file(bin.path() / "Quellmoor"), read_file(bin.path() / "new-launcher"));
}

TEST_F(WorkerTest, StartWithANewLauncherThatFailsStaysOnTheOldOne) {
  publish_launcher("0.2.0", "#!/bin/sh\nexit 1\n");
  start();
  EXPECT_EQ(events_until("CheckFinished"),
            (std::vector<std::string>{"LauncherUpdating Updating the launcher to 0.2.0…",
                                      "Notice The launcher could not update itself. You can still play.",
                                      "CheckFinished Offline(-)"}));
  EXPECT_NE(log().find(" launcher update to 0.2.0 failed: "), std::string::npos) << log();
  // The launcher file is left as start() wrote it.
  EXPECT_EQ(read_file(bin.path() / "Quellmoor"), "the running launcher");
}

TEST_F(WorkerTest, InstallReportsStagesProgressResultAndTheNextCheck) {
  publish_game("1.0.0", {"--news", "2023-11-14|The moor road is open again.|"});
  start();
  EXPECT_EQ(events_until("CheckFinished"), std::vector<std::string>{"CheckFinished UpdateAvailable(- to 1.0.0)"});
  const int repaints = repaint.count.load();
  send_install();
  EXPECT_EQ(events_until("CheckFinished"),
            (std::vector<std::string>{"Stage Downloading", "Progress", "Stage Installing", "Stage Verifying",
                                      "InstallFinished ok 1.0.0", "CheckFinished UpToDate(1.0.0)"}));
  // Six texts are listed and "Progress" may stand for several events, so there must be at least
  // six new repaints.
  EXPECT_GE(repaint.count.load() - repaints, 6);
  EXPECT_TRUE(fs::exists(data.path() / "game/1.0.0/zo_client"));
  EXPECT_NE(read_file(data.path() / "news-cache.json").find("The moor road is open again."), std::string::npos);
}

// Another launcher changes the data folder: the worker's install waits for it (logged) without
// holding up the window, whose commands queue meanwhile, and then goes on.
TEST_F(WorkerTest, InstallWaitsWhileAnotherLauncherChangesTheDataFolder) {
  publish_game("1.0.0");
  start();
  EXPECT_EQ(events_until("CheckFinished"), std::vector<std::string>{"CheckFinished UpdateAvailable(- to 1.0.0)"});
  // Held in an optional so that reset() below releases the lock in the middle of the test.
  std::optional<Result<platform::FolderLock>> other(lock_data_folder(data.path()));
  ASSERT_TRUE(*other) << (*other).error();
  send_install();
  // Queued behind the install, which is blocked on the lock; its CheckFinished is the second one
  // awaited below.
  commands.send(command::CheckAgain{});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls the log for up to 60 s for the wait message.
  while (log().find("waiting for another launcher to finish") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(log().find("waiting for another launcher to finish"), std::string::npos);
  EXPECT_FALSE(events.try_receive().has_value()) << "nothing happens while the other launcher holds the lock";
  other.reset();
  EXPECT_EQ(events_until("CheckFinished"),
            (std::vector<std::string>{"Stage Downloading", "Progress", "Stage Installing", "Stage Verifying",
                                      "InstallFinished ok 1.0.0", "CheckFinished UpToDate(1.0.0)"}));
  // This is the queued CheckAgain's own result, after the install's.
  EXPECT_EQ(events_until("CheckFinished"), std::vector<std::string>{"CheckFinished UpToDate(1.0.0)"});
}

TEST_F(WorkerTest, InstallOfTheCurrentVersionHasNothingToDo) {
  install_first_version();
  // Fetches the same list the worker sees, through a fresh settings object.
  Result<Manifest> listed = fetch_manifest(settings(), FeedKind::Game);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  commands.send(command::InstallUpdate{*listed});  // the version that is already current
  // No stages are reported: the install ends at once as finished with 1.0.0.
  EXPECT_EQ(events_until("CheckFinished"),
            (std::vector<std::string>{"InstallFinished ok 1.0.0", "CheckFinished UpToDate(1.0.0)"}));
}

TEST_F(WorkerTest, FailedInstallReportsWhatIsStillInstalled) {
  // A corrupt archive fails after the download, before any Installing stage, and nothing is
  // installed.
  publish_game("1.0.0", {"--corrupt"});
  start();
  events_until("CheckFinished");
  send_install();
  EXPECT_EQ(events_until("CheckFinished"),
            (std::vector<std::string>{"Stage Downloading", "Progress", "InstallFinished failed -",
                                      "CheckFinished UpdateAvailable(- to 1.0.0)"}));
  EXPECT_NE(log().find(" install 1.0.0: "), std::string::npos) << log();

  // With 1.0.0 installed, a broken 1.1.0 leaves 1.0.0 in use.
  publish_game("1.0.0");
  commands.send(command::CheckAgain{});
  events_until("CheckFinished");
  send_install();
  EXPECT_EQ(events_until("CheckFinished").back(), "CheckFinished UpToDate(1.0.0)");
  publish_game("1.1.0", {"--corrupt"});
  commands.send(command::CheckAgain{});
  events_until("CheckFinished");
  send_install();
  const std::vector<std::string> seen = events_until("CheckFinished");
  ASSERT_GE(seen.size(), 2u);
  // The event just before the final check reports the failure with 1.0.0 still installed.
  EXPECT_EQ(seen[seen.size() - 2], "InstallFinished failed 1.0.0");
  EXPECT_EQ(seen.back(), "CheckFinished UpdateAvailable(1.0.0 to 1.1.0)");
}

TEST_F(WorkerTest, PlayWithoutAPendingFirstStartReportsTheStartTwice) {
  install_first_version();
  clear_first_start();
  commands.send(command::Play{false});
  EXPECT_EQ(events_until("GameStart"), std::vector<std::string>{"GameStart"});
  EXPECT_EQ(events_until("GameStart"), std::vector<std::string>{"GameStart"});
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(events.try_receive().has_value());  // no check follows a Play
  // The worker writes into the game's log before the client's own output.
  EXPECT_TRUE(read_file(data.path() / "zo_client.log").starts_with("[launcher] server "));
}

TEST_F(WorkerTest, FirstStartThatEndsAtOnceIsReportedWithTheLogsTail) {
  // With this client mode the game ends right away, so the worker reports an early close.
  publish_game("1.0.0", {"--client-mode", "exit:3"});
  start();
  events_until("CheckFinished");
  send_install();
  events_until("CheckFinished");
  commands.send(command::Play{false});
  EXPECT_EQ(events_until("GameClosedEarly"),
            (std::vector<std::string>{"GameStart", "GameClosedEarly The game closed right after starting."}));
  EXPECT_NE(log().find(" the game ended at once ("), std::string::npos) << log();
}

TEST_F(WorkerTest, PlayThatCannotStartSendsOneEventWithText) {
  start();
  events_until("CheckFinished");
  commands.send(command::Play{true});
  EXPECT_EQ(events_until("GameStart"), std::vector<std::string>{"GameStart The game could not be started."});
  // The log records why the start failed, while the event shows only the short text.
  EXPECT_NE(log().find(" start: no previous version is installed"), std::string::npos) << log();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(events.try_receive().has_value());
}

TEST_F(WorkerTest, VerifyFilesAnswersForEachSituation) {
  start();
  events_until("CheckFinished");
  // No list and nothing installed: the server cannot be reached comes first.
  commands.send(command::VerifyFiles{});
  // With neither a list nor an installed game, the unreachable server is reported before anything
  // else.
  EXPECT_EQ(events_until("CheckFinished"),
            (std::vector<std::string>{"Notice The files cannot be checked: the update server cannot be reached.",
                                      "CheckFinished Offline(-)"}));
  EXPECT_NE(log().find(" verify: "), std::string::npos);

  publish_game("1.0.0");
  commands.send(command::VerifyFiles{});
  EXPECT_EQ(events_until("CheckFinished"),
            (std::vector<std::string>{"Notice The game is not installed yet.", "CheckFinished UpdateAvailable(- to 1.0.0)"}));
  send_install();
  events_until("CheckFinished");

  commands.send(command::VerifyFiles{});
  EXPECT_EQ(events_until("CheckFinished"),
            (std::vector<std::string>{"Notice All game files are correct.", "CheckFinished UpToDate(1.0.0)"}));

  // Changing an installed file makes the next verify repair it through a full install cycle, and
  // the file's published content comes back.
  write_file(data.path() / "game/1.0.0/data/readme.txt", "changed");
  commands.send(command::VerifyFiles{});
  EXPECT_EQ(events_until("CheckFinished"),
            (std::vector<std::string>{"Notice Repairing the game files…", "Stage Downloading", "Progress",
                                      "Stage Installing", "Stage Verifying", "InstallFinished ok 1.0.0",
                                      "CheckFinished UpToDate(1.0.0)"}));
  EXPECT_NE(log().find(" verify 1.0.0: "), std::string::npos) << log();
  EXPECT_EQ(read_file(data.path() / "game/1.0.0/data/readme.txt"), "Quellmoor 1.0.0 game data\n");

  publish_game("1.1.0");
  // A newer listed version takes precedence: verify asks for the update instead of checking files.
  commands.send(command::VerifyFiles{});
  EXPECT_EQ(events_until("CheckFinished"),
            (std::vector<std::string>{"Notice Version 1.1.0 is available: press Update first.",
                                      "CheckFinished UpdateAvailable(1.0.0 to 1.1.0)"}));
}

TEST_F(WorkerTest, ResetUpdateCheckReportsAndChecksAgain) {
  start();
  events_until("CheckFinished");
  commands.send(command::ResetUpdateCheck{});
  EXPECT_EQ(events_until("CheckFinished"),
            (std::vector<std::string>{"Notice The update check was reset.", "CheckFinished Offline(-)"}));
  // A non-empty folder at the temporary file's path makes the save fail. The worker still reports
  // a notice and checks again, giving two events.
  fs::create_directories(data.path() / "state.json.tmp" / "blocker");  // the save cannot write its file
  commands.send(command::ResetUpdateCheck{});
  const std::vector<std::string> seen = events_until("CheckFinished");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("Notice Could not reset: ")) << seen[0];
}

TEST(LastLines, KeepsTheLastLinesOfTheGameLog) {
  TempDir tmp;
  struct Case {
    std::string content;
    std::size_t n;
    std::string expected;
  };
  // A CRLF ending counts as one line break and comes out as LF, and the lines are joined without a
  // final LF. A file that is not UTF-8 gives an empty result.
  const Case cases[] = {
      {"a\r\nb\r\nc\r\n", 2, "b\nc"},
      {"a\nb\nc", 2, "b\nc"},          // a last line without a line feed counts
      {"a\nb\n", 6, "a\nb"},           // fewer lines than asked for
      {"", 6, ""},
      {"\n\n", 6, "\n"},               // two empty lines
      {"one\rtwo\n", 1, "one\rtwo"},   // a carriage return inside a line stays
      {"x\xff\ny\n", 1, ""},           // not UTF-8
  };
  for (const Case& c : cases) {
    write_file(tmp.path() / "zo_client.log", c.content);
    EXPECT_EQ(last_lines(tmp.path() / "zo_client.log", c.n), c.expected) << c.content;
  }
  // A missing file also gives an empty result.
  EXPECT_EQ(last_lines(tmp.path() / "missing.log", 6), "");
}

}  // namespace
}  // namespace qlm
