// An install killed with SIGKILL at each of its stages, then the recovery that the next start
// runs: the game folder and "state.json" agree, the version that was installed before is intact
// and the next install succeeds.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/folders.h"
#include "tests/support/game_feed.h"
#include "zo_launcher/files.h"
#include "zo_launcher/install.h"
#include "zo_launcher/state.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using test::ArchiveFormat;
using test::GameFeed;
using test::TempDir;

constexpr std::string_view kPlatform = test::kTestPlatform;

// Where the install process is killed.
enum class KillAt {
  Downloading,  // the archive partly or wholly written
  Extracted,    // the staging folder complete, not yet verified
  MovedAside,   // the old folder of the version renamed to ".replaced", no version folder
  Activated,    // the new folder in place, "state.json" not yet written
  StateWritten, // "state.json" names the new version, clean-up not yet done
  UndoingSave,  // "state.json" could not be written; the new folder is being taken back
};

std::string_view kill_name(KillAt at) {
  switch (at) {
    case KillAt::Downloading: return "Downloading";
    case KillAt::Extracted: return "Extracted";
    case KillAt::MovedAside: return "MovedAside";
    case KillAt::Activated: return "Activated";
    case KillAt::StateWritten: return "StateWritten";
    case KillAt::UndoingSave: return "UndoingSave";
  }
  return "?";
}

struct CrashCase {
  KillAt at;
  bool repair;  // repair 1.0.0, else update 1.0.0 -> 1.1.0
};

void PrintTo(const CrashCase& c, std::ostream* out) {
  *out << (c.repair ? "Repair" : "Update") << kill_name(c.at);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class InstallCrashTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  // Runs the install in a child process that stops at `at` and tells the test, which then
  // kills it with SIGKILL. False when the child ended without reaching that point.
  bool run_and_kill(const Manifest& manifest, bool repair, KillAt at);

  Result<InstalledState> install(const Manifest& manifest, bool repair = false) {
    LauncherSettings settings = test::install_settings(data_dir());
    return install_game_version(settings, *settings.http_client,
                                InstallJob{manifest, std::string(kPlatform), "stable", repair},
                                [](InstallStage) {}, [](const DownloadProgress&) {});
  }

  // The folder of `version` holds exactly the files of its published list.
  void expect_intact(std::string_view version) {
    auto list = parse_file_list(test::read_file(feed_.root() / fmt::format("{}.files.json", version)),
                                client_exe_name(kPlatform));
    ASSERT_TRUE(list.has_value()) << list.error();
    auto verified = verify_game_folder(version_dir(data_dir(), version), *list);
    EXPECT_TRUE(verified.has_value()) << version << ": " << verified.error();
  }

  fs::path data_dir() const { return data_.path() / "Quellmoor"; }

  TempDir data_;
  GameFeed feed_;
};

bool InstallCrashTest::run_and_kill(const Manifest& manifest, bool repair, KillAt at) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    const int marker = pipe_fds[1];
    // Tells the test where we are and waits to be killed.
    auto stop_here = [marker] {
      char byte = 'x';
      (void)!write(marker, &byte, 1);
      while (true) pause();
    };
    LauncherSettings settings = test::install_settings(data_dir());
    const fs::path current = version_dir(data_dir(), manifest.version);
    const fs::path staging = staging_dir(data_dir(), manifest.version);
    bool activated = false;
    platform::set_folder_op_hook([&](platform::FolderOp op, const fs::path& from,
                                     const fs::path& to, bool done) -> Status {
      if (at == KillAt::MovedAside && op == platform::FolderOp::Rename && done && from == current) {
        stop_here();
      }
      if (op == platform::FolderOp::Rename && done && from == staging && to == current) {
        activated = true;
        if (at == KillAt::Activated) stop_here();
      }
      if (at == KillAt::UndoingSave && op == platform::FolderOp::Rename && done &&
          from == current && to == staging) {
        stop_here();
      }
      // The first removal after the activation is the clean-up after "state.json" was written.
      if (at == KillAt::StateWritten && activated && op == platform::FolderOp::Remove && !done) {
        stop_here();
      }
      return {};
    });
    auto result = install_game_version(
        settings, *settings.http_client,
        InstallJob{manifest, std::string(kPlatform), "stable", repair},
        [&](InstallStage stage) {
          if (at == KillAt::Extracted && stage == InstallStage::Verifying) stop_here();
        },
        [&](const DownloadProgress&) {
          if (at == KillAt::Downloading) stop_here();
        });
    _exit(result ? 1 : 2);  // ended without reaching the point
  }
  close(pipe_fds[1]);
  pollfd wait_for{pipe_fds[0], POLLIN, 0};
  bool reached = poll(&wait_for, 1, 60'000) == 1;
  char byte = 0;
  reached = reached && read(pipe_fds[0], &byte, 1) == 1;
  close(pipe_fds[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  return reached && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_P(InstallCrashTest, RecoveryLeavesAConsistentGameFolder) {
  const CrashCase c = GetParam();
  Manifest m1 = feed_.publish("1.0.0", test::small_game("one"), ArchiveFormat::Zip);
  // A larger archive, so that the download is seen while it runs.
  auto v2 = test::small_game("two");
  v2["data/big.pak"] = std::string(8 << 20, 'z');
  Manifest m2 = feed_.publish("1.1.0", v2, ArchiveFormat::TarGz);
  ASSERT_TRUE(install(m1).has_value());
  const Manifest& offered = c.repair ? m1 : m2;
  const std::string& v = offered.version;
  // A folder where the state file's temporary copy goes makes the save fail.
  const fs::path blocker = data_dir() / "state.json.tmp" / "blocker";
  if (c.at == KillAt::UndoingSave) test::write_file(blocker, "");

  ASSERT_TRUE(run_and_kill(offered, c.repair, c.at));

  // What the kill left, as the stage says.
  const fs::path game = game_dir(data_dir());
  switch (c.at) {
    case KillAt::Downloading:
      EXPECT_TRUE(fs::exists(downloads_dir(data_dir())));
      break;
    case KillAt::Extracted:
      EXPECT_TRUE(fs::exists(staging_dir(data_dir(), v) / "zo_client"));
      break;
    case KillAt::MovedAside:
      EXPECT_TRUE(fs::exists(replaced_dir(data_dir(), v)));
      EXPECT_FALSE(fs::exists(version_dir(data_dir(), v)));
      break;
    case KillAt::UndoingSave:
      EXPECT_TRUE(fs::exists(staging_dir(data_dir(), v) / "zo_client"));
      EXPECT_FALSE(fs::exists(version_dir(data_dir(), v)));
      break;
    case KillAt::Activated:
    case KillAt::StateWritten:
      EXPECT_TRUE(fs::exists(version_dir(data_dir(), v)));
      EXPECT_FALSE(fs::exists(staging_dir(data_dir(), v)));
      break;
  }
  auto state_before = load_installed_state(state_path(data_dir()));
  ASSERT_TRUE(state_before.has_value());

  recover_interrupted_install(test::install_settings(data_dir()));

  // Only version folders remain, "state.json" is readable and its versions are intact.
  EXPECT_FALSE(fs::exists(downloads_dir(data_dir())));
  for (const std::string& name : names_in(game)) {
    EXPECT_FALSE(name.ends_with(".staging") || name.ends_with(".replaced")) << name;
  }
  auto state = load_installed_state(state_path(data_dir()));
  ASSERT_TRUE(state.has_value());
  bool new_state = c.at == KillAt::StateWritten && !c.repair;
  EXPECT_EQ(state->current_version, new_state ? "1.1.0" : "1.0.0");
  EXPECT_EQ(state->previous_version, new_state ? std::optional<std::string>("1.0.0") : std::nullopt);
  expect_intact("1.0.0");
  if (new_state) expect_intact("1.1.0");
  LauncherSettings settings = test::install_settings(data_dir());
  EXPECT_EQ(installed_game_version(settings, kPlatform), state->current_version);

  // The next install of 1.1.0 succeeds, and so does a repair of it.
  fs::remove_all(blocker.parent_path());
  auto next = install(m2);
  ASSERT_TRUE(next.has_value()) << next.error();
  auto repaired = install(m2, /*repair=*/true);
  ASSERT_TRUE(repaired.has_value()) << repaired.error();
  EXPECT_EQ(repaired->current_version, "1.1.0");
  EXPECT_EQ(repaired->previous_version, "1.0.0");
  EXPECT_EQ(names_in(game), (std::set<std::string>{"1.0.0", "1.1.0"}));
  expect_intact("1.0.0");
  expect_intact("1.1.0");
}

INSTANTIATE_TEST_SUITE_P(
    Kill, InstallCrashTest,
    ::testing::Values(CrashCase{KillAt::Downloading, false}, CrashCase{KillAt::Extracted, false},
                      CrashCase{KillAt::Activated, false}, CrashCase{KillAt::StateWritten, false},
                      CrashCase{KillAt::UndoingSave, false}, CrashCase{KillAt::UndoingSave, true},
                      CrashCase{KillAt::Downloading, true}, CrashCase{KillAt::Extracted, true},
                      CrashCase{KillAt::MovedAside, true}, CrashCase{KillAt::Activated, true},
                      CrashCase{KillAt::StateWritten, true}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
      return fmt::format("{}{}", info.param.repair ? "Repair" : "Update", kill_name(info.param.at));
    });

}  // namespace
}  // namespace qlm
