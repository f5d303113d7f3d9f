// The launcher update check and the whole apply sequence against a real signed launcher feed on
// 127.0.0.1 (published by scripts/make-feed.sh with the real minisign tool). The published
// "launcher" is tests/programs/fake_launcher, so the hand-over runs a real process.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/process.h"
#include "tests/support/https_server.h"
#include "tests/support/run.h"
#include "tests/support/signing.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/data_lock.h"
#include "zo_launcher/rollback.h"
#include "zo_launcher/self_update.h"
#include "zo_launcher/state.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

constexpr std::uint64_t kPublished = 1'700'000'000;

// The published launcher is a real executable, so apply_launcher_update starts an actual process
// when it hands over to the new version.
fs::path fake_launcher() { return test::binary_dir() / "test-programs" / "fake_launcher"; }

class LauncherUpdate : public ::testing::Test {
 protected:
  // Each test starts with exe_ holding known text, so tests can check later whether it was
  // replaced, kept or renamed. The 10ms retry pause keeps any retries within the test short.
  LauncherUpdate() {
    write_file(exe_, "the running launcher");
    fs::create_directories(data_);
    settings_.data_dir = data_;
    settings_.exe_path = exe_;
    settings_.feed_url = server_.base_url();
    settings_.channel = "stable";
    settings_.platform = "linux-x86_64";
    settings_.release_keys = test::release_keys();
    settings_.retry_pause = 10ms;
    settings_.http_client = test::make_test_client();
  }

  // Publishes `program` as launcher `version` with the real publishing script.
  void publish(std::string_view version, std::vector<std::string> options = {},
               const fs::path& program = fake_launcher()) {
    // The fixed --published time lets the tests compare the recorded Seen entry exactly against
    // kPublished.
    std::vector<std::string> argv = {
        "/bin/bash", (test::source_dir() / "scripts" / "make-feed.sh").string(), "launcher",
        feed_.path().string(), "--base", server_.base_url(), "--key", test::key_path(1, ".sec").string(),
        "--version", std::string(version), "--file", program.string(),
        "--published", std::to_string(kPublished)};
    // Extra options such as --platform, --archive or --corrupt go after the fixed arguments.
    argv.insert(argv.end(), options.begin(), options.end());
    auto result = test::run_program(argv);
    // An ASSERT inside this void helper only leaves publish. The calling test keeps running after
    // a failed publish, so it fails later, at the check.
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  void remember_seen(std::string_view version, std::uint64_t published) {
    InstalledState state;
    state.highest_seen[seen_key(FeedKind::Launcher, "stable")] = Seen{std::string(version), published};
    // This writes a fresh state that has only this one entry and replaces any earlier state file.
    ASSERT_TRUE(save_installed_state(state_path(data_), state));
  }

  // These arguments are passed to the new launcher at hand-over. The mode chooses how
  // fake_launcher behaves: "confirm" gives a successful hand-over and "exit1" makes it end at
  // once.
  std::vector<std::string> fake_args(std::string_view mode) const {
    return {"--data-dir", data_.string(), "--mode", std::string(mode), "--built-in", "0.2.0"};
  }

  // Members are built in declaration order, so the feed folder exists before server_ serves it.
  // They are destroyed in reverse order, so the server stops before the folder is removed.
  test::TempDir feed_;
  test::HttpsServer server_{feed_.path()};
  test::TempDir root_;
  // data_ and exe_ are built from root_, so root_ must stay declared before them.
  fs::path data_ = root_.path() / "data";
  fs::path exe_ = root_.path() / "app" / "Quellmoor";
  LauncherSettings settings_;
};

TEST_F(LauncherUpdate, NewerListForThisPlatformIsOffered) {
  publish("0.2.0");
  auto offered = check_launcher_update(settings_);
  ASSERT_TRUE(offered) << offered.error();
  // The outer check is that the feed check succeeded. The inner check is that it found an update
  // to offer.
  ASSERT_TRUE(*offered);
  EXPECT_EQ((*offered)->version, "0.2.0");
  EXPECT_TRUE((*offered)->platforms.contains("linux-x86_64"));
  EXPECT_FALSE(fs::exists(state_path(data_)));  // the check only reads the state
}

TEST_F(LauncherUpdate, ListsThatOfferNoUpdate) {
  struct Case {
    std::string label;
    std::string version;
    std::vector<std::string> options;
    std::optional<Seen> seen;
  } cases[] = {
      {"same version as this launcher", std::string(launcher_version()), {}, {}},
      {"older version", "0.0.9", {}, {}},
      {"no download for this platform", "0.2.0", {"--platform", "windows-x86_64"}, {}},
      {"older than the release already accepted", "0.2.0", {}, Seen{"0.3.0", kPublished}},
  };
  // Each case removes the state first, so a Seen entry from an earlier case cannot carry over.
  // Each publish replaces the feed in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(state_path(data_));
    // In the last case the feed lists 0.2.0 but 0.3.0 is already recorded, so the older list is
    // refused even though it is newer than this launcher.
    if (c.seen) remember_seen(c.seen->version, c.seen->published_unix);
    publish(c.version, c.options);
    auto offered = check_launcher_update(settings_);
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_FALSE(*offered);
  }
}

TEST_F(LauncherUpdate, UnreadableStateCountsAsEmpty) {
  publish("0.2.0");
  write_file(state_path(data_), "{ not json");
  auto offered = check_launcher_update(settings_);
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_TRUE(*offered);
}

TEST_F(LauncherUpdate, FetchFailureGivesItsText) {
  // The feed folder is empty, so the server answers 404, and the error text starts with the full
  // URL of the list.
  auto offered = check_launcher_update(settings_);  // nothing published
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error(), server_.url("/stable/launcher.json") + ": server answered 404 Not Found");
}

TEST_F(LauncherUpdate, ApplyHandsOverAndRecordsTheRelease) {
  // Both archive forms must lead to the same end result. The app folder and the state are reset on
  // each pass so one pass cannot affect the next.
  for (std::string archive : {"bare", "tar.gz"}) {
    SCOPED_TRACE(archive);
    fs::remove_all(root_.path() / "app");
    fs::remove(state_path(data_));
    write_file(exe_, "the running launcher");
    publish("0.2.0", {"--archive", archive});
    auto offered = check_launcher_update(settings_);
    ASSERT_TRUE(offered && *offered);
    auto applied = apply_launcher_update(settings_, **offered, 5s, fake_args("confirm"));
    ASSERT_TRUE(applied) << applied.error();

    // The new binary now sits at exe_, and the replaced one is kept next to it with an ".old"
    // suffix.
    EXPECT_EQ(read_file(exe_), read_file(fake_launcher()));
    EXPECT_EQ(read_file(with_suffix(exe_, ".old")), "the running launcher");
    auto state = load_installed_state(state_path(data_));
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->highest_seen.at("launcher/stable"), (Seen{"0.2.0", kPublished}));
    // This launcher's own version went to the new one on its command line.
    std::string handover = read_file(data_ / "handover.txt");
    // fake_launcher writes its arguments one per line into handover.txt. This checks that
    // --after-update is followed directly by this launcher's version, and that --parent-pid comes
    // right after that.
    EXPECT_NE(handover.find(fmt::format("--after-update\n{}\n--parent-pid\n", launcher_version())),
              std::string::npos)
        << handover;
  }
}

TEST_F(LauncherUpdate, ApplyFailuresRecordNothing) {
  // With a corrupt download the checksum check fails before anything is swapped, so exe_ keeps its
  // contents.
  publish("0.2.0", {"--corrupt"});
  auto offered = check_launcher_update(settings_);
  ASSERT_TRUE(offered && *offered);
  auto staged = apply_launcher_update(settings_, **offered, 5s, fake_args("confirm"));
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().starts_with("checksum mismatch: expected ")) << staged.error();
  EXPECT_EQ(read_file(exe_), "the running launcher");

  publish("0.2.0");
  offered = check_launcher_update(settings_);
  ASSERT_TRUE(offered && *offered);
  // Here the download is valid, but the new process exits with code 1 right away. Apply reports
  // this, and exe_ ends up holding the running launcher again.
  auto handed = apply_launcher_update(settings_, **offered, 5s, fake_args("exit1"));
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), "the new launcher ended at once (exit code: 1)");
  EXPECT_EQ(read_file(exe_), "the running launcher");
  // No state file exists, which shows that neither failed apply recorded the release.
  EXPECT_FALSE(fs::exists(state_path(data_)));
}

TEST_F(LauncherUpdate, NoSecondUpdateWhileOneIsNotFinished) {
  // The marker of an update that is neither confirmed nor undone (a new launcher that runs while
  // the old one waits for it, or a restore that could not finish).
  write_file(data_ / "launcher-restore-pending", "");
  // While the marker is present, a list that offers no update is still a plain "no update". The
  // refusal only comes when an update would be offered.
  publish(launcher_version());  // no update: nothing to refuse
  auto offered = check_launcher_update(settings_);
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_FALSE(*offered);

  publish("0.2.0");
  offered = check_launcher_update(settings_);
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error(), "an earlier launcher update is not finished yet");

  // Applying the list anyway downloads nothing and changes nothing.
  fs::remove(data_ / "launcher-restore-pending");
  offered = check_launcher_update(settings_);
  ASSERT_TRUE(offered && *offered);
  write_file(data_ / "launcher-restore-pending", "");
  auto applied = apply_launcher_update(settings_, **offered, 5s, fake_args("confirm"));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "an earlier launcher update is not finished yet");
  // The access log shows that no launcher file was requested, so the refusal came before any
  // download.
  EXPECT_EQ(server_.access_log().find("/files/launcher/"), std::string::npos) << server_.access_log();
  EXPECT_EQ(read_file(exe_), "the running launcher");
  EXPECT_FALSE(fs::exists(with_suffix(exe_, ".new")));
}

TEST_F(LauncherUpdate, ALauncherThatWaitedForTheLockDecidesAfresh) {
  publish("0.2.0");
  struct Case {
    std::string label;
    std::function<void()> meanwhile;  // what another launcher did while this one waited
    std::string error;
  } cases[] = {
      {"another launcher put its new launcher in place",
       [&] {
         write_file(root_.path() / "other", "another new launcher");
         fs::rename(root_.path() / "other", exe_);
       },
       exe_.string() + " was replaced by another launcher meanwhile"},
      {"another launcher is waiting for its new launcher",
       [&] { write_file(data_ / "launcher-restore-pending", ""); },
       "an earlier launcher update is not finished yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(exe_, "the running launcher");
    fs::remove(data_ / "launcher-restore-pending");
    fs::remove(data_ / "launcher.log");
    auto offered = check_launcher_update(settings_);
    ASSERT_TRUE(offered && *offered);
    std::future<Status> applied;
    {
      // The lock is held until the closing brace, so the async apply blocks on it. The meanwhile
      // action runs while the lock is still held.
      auto other = lock_data_folder(data_);
      ASSERT_TRUE(other) << other.error();
      // The lambda captures by reference. This is sound here because get() below waits for it
      // before offered or c go out of scope.
      applied = std::async(std::launch::async, [&] {
        return apply_launcher_update(settings_, **offered, 5s, fake_args("confirm"));
      });
      // This polls for up to 100 × 20ms = 2s until the waiting launcher has logged that it is
      // waiting.
      for (int i = 0; i < 100 && read_file(data_ / "launcher.log").empty(); ++i) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_NE(read_file(data_ / "launcher.log").find("waiting for another launcher to finish"),
                std::string::npos);
      c.meanwhile();
    }
    // Once the lock is released, apply resumes and must judge the new situation again, so it fails
    // with this case's reason instead of using the earlier decision.
    Status result = applied.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // Neither a staged ".new" file nor an ".old" copy is left behind after apply refuses.
    EXPECT_FALSE(fs::exists(with_suffix(exe_, ".new")));
    EXPECT_FALSE(fs::exists(with_suffix(exe_, ".old")));
  }
}

}  // namespace
}  // namespace qlm
