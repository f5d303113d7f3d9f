// The launcher's self-update cut off by a kill at each step of the swap, the restore and the
// clean-up (test builds stop themselves where QLM_TEST_KILL_AT names the step): the installed
// path always holds a launcher that starts, and the next start brings the folder back to order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "tests/e2e/e2e_fixture.h"

namespace qlm::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string version_of(const fs::path& launcher) {
  return test::run_program({launcher.string(), "--version"}).out;
}

struct CrashCase {
  const char* name;
  const char* kill_at;         // QLM_TEST_KILL_AT of the run that is cut off
  int exit_code;               // of that run: 137 when the old launcher was killed
  const char* installed;       // the version at the installed path right afterwards
  bool old_left, marker_left;  // whether ".old" and the restore marker are left then
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

class SelfUpdateCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(SelfUpdateCrash, InstalledPathStartsAndTheNextStartRecovers) {
  const CrashCase& c = GetParam();
  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release();
  User user(root.path() / "user");
  test::RunResult r = user.run({"--headless", "--no-play"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  feed.publish_launcher("0.2.0", 200, launcher_build("v2"));
  const fs::path exe = user.launcher();

  r = user.run({"--headless", "--no-play"}, {{"QLM_TEST_KILL_AT", c.kill_at}});
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  wait_for_new_launchers(user);
  EXPECT_THAT(version_of(exe), StartsWith(fmt::format("Quellmoor launcher {} ", c.installed)));
  EXPECT_EQ(on_disk(exe.string() + ".old"), c.old_left);
  EXPECT_EQ(on_disk(user.data_dir() / "launcher-restore-pending"), c.marker_left);

  // The next start leaves one launcher at the installed path and no update half done.
  r = user.run({"--headless", "--no-play"});
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 5) << r.exit_code << r.out << r.err;
  wait_for_new_launchers(user);
  EXPECT_THAT(version_of(exe), StartsWith("Quellmoor launcher 0."));
  EXPECT_FALSE(on_disk(user.data_dir() / "launcher-restore-pending"));
  EXPECT_FALSE(on_disk(exe.string() + ".old"));
  EXPECT_FALSE(on_disk(exe.string() + ".new"));
  EXPECT_FALSE(on_disk(exe.string() + ".download"));

  // And the update goes through in the end: at most one more start hands over.
  for (int start = 0; start < 2 && version_of(exe).find(" 0.2.0 ") == std::string::npos; ++start) {
    r = user.run({"--headless", "--no-play"});
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 5) << r.exit_code << r.out << r.err;
    wait_for_new_launchers(user);
  }
  r = user.run({"--headless", "--no-play"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("launcher 0.2.0 channel stable platform linux-x86_64\nlauncher up to date\n"));
  EXPECT_FALSE(on_disk(exe.string() + ".old"));
}

// "before-confirm" makes the new launcher end before it confirms, so that the old one restores.
INSTANTIATE_TEST_SUITE_P(
    Steps, SelfUpdateCrash,
    ::testing::Values(
        CrashCase{"SwapKeptOld", "swap-kept-old", 137, "0.1.0", true, false},
        CrashCase{"SwapMarked", "swap-marked", 137, "0.1.0", true, true},
        CrashCase{"SwapPlacedNew", "swap-placed-new", 137, "0.2.0", true, true},
        // Killed while waiting (as closing the window then ends it): the new launcher runs on,
        // confirms and tidies up once the old one has gone.
        CrashCase{"WaitingForConfirmation", "swap-started-new", 137, "0.2.0", false, false},
        CrashCase{"RestoreKeptFailed", "before-confirm,restore-kept-failed", 137, "0.2.0", true, true},
        CrashCase{"RestorePlacedOld", "before-confirm,restore-placed-old", 137, "0.1.0", false, true},
        // Both launchers cut off: the old one while it waits, the new one once it holds the
        // marker (after it confirmed). The update stands; the next start tidies up.
        CrashCase{"BothCutOffAfterTheNewOneConfirmed", "swap-started-new,cleanup-claimed", 137, "0.2.0", true, true},
        CrashCase{"CleanUpRemovedMarker", "cleanup-removed-marker", 5, "0.2.0", true, false},
        CrashCase{"CleanUpRemovedOld", "cleanup-removed-old", 5, "0.2.0", false, false}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qlm::e2e
