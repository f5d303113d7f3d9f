// The self-install step of a window start: a copy started from elsewhere installs itself and
// starts the installed copy in its place.
#include "zo_launcher/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home with its menu and desktop folders, and a "launcher" that, when started, leaves a file
// named after its arguments beside itself.
class SelfInstallStep : public ::testing::Test {
 protected:
  SelfInstallStep() {
    home_ = dir_.path() / "home";
    fs::create_directories(home_ / ".local" / "share" / "applications");
    fs::create_directories(home_ / "Desktop");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DESKTOP_DIR");
    settings_.data_dir = dir_.path() / "local" / "Quellmoor";
    settings_.exe_path = dir_.path() / "Downloads" / "Quellmoor";
    test::write_file(settings_.exe_path, "#!/bin/sh\necho \"$#\" > \"$(dirname \"$0\")/started-with-$#-args\"\n");
    fs::permissions(settings_.exe_path, fs::perms::owner_all);
  }

  // Waits for the started copy's file.
  bool started_marker_appears(const fs::path& marker) {
    for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
    return fs::exists(marker);
  }

  test::TempDir dir_;
  fs::path home_;
  LauncherSettings settings_;
};

TEST_F(SelfInstallStep, ACopyFromElsewhereStartsTheInstalledCopyWithoutArguments) {
  EXPECT_TRUE(hand_over_to_installed_copy(settings_));
  EXPECT_TRUE(started_marker_appears(settings_.data_dir / "started-with-0-args"));
  EXPECT_FALSE(fs::exists(settings_.exe_path.parent_path() / "started-with-0-args"));
  EXPECT_TRUE(fs::exists(home_ / "Desktop" / "Quellmoor.desktop"));
}

TEST_F(SelfInstallStep, TheInstalledCopyOpensItsOwnWindow) {
  ASSERT_TRUE(hand_over_to_installed_copy(settings_));
  ASSERT_TRUE(started_marker_appears(settings_.data_dir / "started-with-0-args"));
  fs::remove(settings_.data_dir / "started-with-0-args");
  settings_.exe_path = settings_.data_dir / "Quellmoor";
  EXPECT_FALSE(hand_over_to_installed_copy(settings_));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(settings_.data_dir / "started-with-0-args")) << "nothing was started";
}

TEST_F(SelfInstallStep, AFailedInstallOpensTheWindowFromTheRunningCopy) {
  test::write_file(dir_.path() / "local", "a file where the data folder's parent should be");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(hand_over_to_installed_copy(settings_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("install: {}: Not a directory (os error 20) (running from {})\n",
                        settings_.data_dir.string(), settings_.exe_path.string()));
}

}  // namespace
}  // namespace qlm
