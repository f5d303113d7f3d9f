// The window of the built launcher under a virtual display, used as a player would: the first
// start installs the launcher into its data folder and opens the window from there, a second
// start hands the focus to it, Install and Play are clicked, and the window closes once the game
// runs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/virtual_display.h"

namespace qlm::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The primary button's centre, in window coordinates.
constexpr int kButtonX = 1085;
constexpr int kButtonY = 627;

// The button's face is the amber of an enabled button (not the dimmed one of a busy window).
bool button_is_amber(const test::VirtualDisplay& display, const std::string& window) {
  auto picture = test::capture_window(display, window);
  if (!picture || picture->width != 1280) return false;
  auto [r, g, b, a] = picture->at(kButtonX - 120, kButtonY - 20);
  (void)a;
  return r > 200 && g > 150 && b < 120;
}

TEST(WindowE2e, InstallAndPlayFromTheWindowOfTheInstalledLauncher) {
  test::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not start";
  test::use_display(display);

  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release({"--client-mode", "run:30"});
  User user(root.path() / "user");

  // The first start copies the launcher into the data folder, starts that copy and ends.
  test::RunResult first = user.run({});
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(fs::is_regular_file(user.data_dir() / "Quellmoor"));
  auto window = display.find_window("Quellmoor", 30);
  ASSERT_TRUE(window) << "no window";
  ASSERT_TRUE(wait_until([&] { return button_is_amber(display, *window); }, 30s)) << "no Install button";

  // A second start hands the focus to the running window and ends at once.
  test::RunResult second = user.run({});
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_FALSE(fs::exists(user.data_dir() / "launcher.focus"));
  EXPECT_TRUE(display.find_window("Quellmoor", 1).has_value());

  // Install: the game is downloaded, verified and activated; the button turns into Play.
  ASSERT_TRUE(display.click(*window, kButtonX, kButtonY));
  ASSERT_TRUE(wait_until([&] { return user.state().current_version == "1.0.0"; }, 60s))
      << "the install did not finish";
  ASSERT_TRUE(wait_until([&] { return button_is_amber(display, *window); }, 30s)) << "no Play button";
  EXPECT_TRUE(fs::is_regular_file(user.data_dir() / "game" / "1.0.0" / "zo_client"));

  // Play: the game starts; after its first-start watch the window closes and the game runs on.
  ASSERT_TRUE(display.click(*window, kButtonX, kButtonY));
  ASSERT_TRUE(wait_until([&] { return user.game_running(); }, 20s)) << "the game did not start";
  EXPECT_TRUE(wait_until([&] { return !fs::exists(user.data_dir() / "launcher.pid"); }, 40s))
      << "the window did not close";
  EXPECT_FALSE(display.find_window("Quellmoor", 1).has_value());
  EXPECT_TRUE(user.game_running());
  EXPECT_FALSE(user.state().first_start_pending.has_value());
}

TEST(WindowE2e, TooOldLauncherLineIsWholeAboveTheBarAndALostDisplayEndsTheWindow) {
  test::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not start";
  test::use_display(display);

  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release({"--min-launcher", "0.5.0"});
  User user(root.path() / "user");
  test::RunResult first = user.run({});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  auto window = display.find_window("Quellmoor", 30);
  ASSERT_TRUE(window) << "no window";
  ASSERT_TRUE(wait_until([&] { return button_is_amber(display, *window); }, 30s)) << "no Retry button";

  // "This launcher is too old (needs 0.5.0). Download the new one from {host}." is wider than the
  // panel: it takes a second line above the one at y = 540, and nothing runs past the panel's
  // content (x = 1250) to the window's edge.
  auto picture = test::capture_window(display, *window);
  ASSERT_TRUE(picture && picture->width == 1280);
  auto text_pixels = [&](int x0, int x1, int y0, int y1) {
    int count = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const auto p = picture->at(x, y);
        if (p[0] > 120 && p[1] > 110) ++count;  // parchment over the dark panel
      }
    }
    return count;
  };
  EXPECT_GT(text_pixels(922, 1250, 542, 554), 100) << "no status line at y = 540";
  EXPECT_GT(text_pixels(922, 1250, 527, 538), 100) << "the status line has no line above y = 540";
  EXPECT_EQ(text_pixels(1252, 1280, 500, 560), 0) << "the status line runs past the panel";

  // The display goes away under the window: the launcher ends and its process-id file is gone.
  ASSERT_TRUE(fs::exists(user.data_dir() / "launcher.pid"));
  display.kill_server();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(user.data_dir() / "launcher.pid"); }, 20s))
      << "launcher.pid outlived the display";
}

}  // namespace
}  // namespace qlm::e2e
