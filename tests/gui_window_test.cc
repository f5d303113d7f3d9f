// The real window on a virtual display (Xvfb, Mesa's software OpenGL): its size, title, icon
// and fixed-size hints, the colours at known points of a screenshot, hover and clicks with a real
// pointer, and the single-instance handshake answered by its focus watcher.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"
#include "zo_launcher/assets.h"
#include "zo_launcher/gui.h"
#include "zo_launcher/gui_layout.h"
#include "zo_launcher/records.h"
#include "zo_launcher/settings.h"
#include "zo_launcher/single.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::capture_window;
using test::Picture;
using test::TempDir;
using test::VirtualDisplay;

using Rgb = std::array<int, 3>;

// The colour that a translucent colour gives over an opaque one.
Rgb over(Color top, Color bottom) {
  const double a = top.a / 255.0;
  return {static_cast<int>(top.r * a + bottom.r * (1 - a) + 0.5), static_cast<int>(top.g * a + bottom.g * (1 - a) + 0.5),
          static_cast<int>(top.b * a + bottom.b * (1 - a) + 0.5)};
}
Rgb rgb(Color c) { return {c.r, c.g, c.b}; }

::testing::AssertionResult near(const Picture& picture, int x, int y, Rgb expected, int tolerance = 2) {
  const auto p = picture.at(x, y);
  for (int i = 0; i < 3; ++i) {
    if (std::abs(p[static_cast<std::size_t>(i)] - expected[static_cast<std::size_t>(i)]) > tolerance) {
      return ::testing::AssertionFailure() << fmt::format("pixel ({}, {}) is ({}, {}, {}), expected ({}, {}, {})", x,
                                                          y, p[0], p[1], p[2], expected[0], expected[1], expected[2]);
    }
  }
  return ::testing::AssertionSuccess();
}

// A feed address on 127.0.0.1 that takes connections and never answers, until it is closed:
// then every request fails at once.
class SilentFeed {
 public:
  SilentFeed() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close();
      return;
    }
    url_ = fmt::format("https://127.0.0.1:{}", ntohs(address.sin_port));
  }
  ~SilentFeed() { close(); }
  SilentFeed(const SilentFeed&) = delete;
  SilentFeed& operator=(const SilentFeed&) = delete;
  [[nodiscard]] const std::string& url() const { return url_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string url_ = "https://127.0.0.1:9";
};

// The launcher's window in a process of its own (a fork of this test), on the given display,
// with a data folder and the given feed. Killed by its pid when the object goes away.
class WindowProcess {
 public:
  WindowProcess(const VirtualDisplay& display, const fs::path& data_dir, SilentFeed& feed, bool after_update = false,
                const std::optional<fs::path>& stderr_file = std::nullopt) {
    pid_ = fork();
    if (pid_ != 0) return;
    feed.close();  // the parent's copy decides when the feed goes away
    if (stderr_file) {
      const int fd = open(stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, 2) < 0) std::_Exit(99);
    }
    test::use_display(display);
    LauncherSettings settings;
    settings.data_dir = data_dir;
    settings.feed_url = feed.url();
    settings.channel = "stable";
    settings.platform = "linux-x86_64";
    settings.retry_pause = 0ms;
    settings.exe_path = fs::read_symlink("/proc/self/exe");
    settings.http_client = std::make_unique<platform::HttpClient>(default_http_config());
    std::optional<std::string> error = run_gui(std::move(settings), after_update);
    std::_Exit(error ? 1 : 0);
  }
  ~WindowProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Waits up to `limit` for the process to end; its exit code, or nothing when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// Takes screenshots until `ready` holds for one, up to `seconds`.
std::optional<Picture> wait_for(const VirtualDisplay& display, const std::string& window,
                                const std::function<bool(const Picture&)>& ready, double seconds = 20,
                                int width = 1280) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::optional<Picture> last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = capture_window(display, window);
    if (last && last->width == width && ready(*last)) return last;

    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

std::string xprop(const VirtualDisplay& display, const std::string& window, const std::string& property) {
  test::RunOptions options;
  options.env["DISPLAY"] = display.name();
  return test::run_program({"/usr/bin/xprop", "-id", window, property}, options).out;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(display.name().empty()) << "Xvfb did not start"; }
  VirtualDisplay display;
  TempDir tmp;
};

TEST_F(WindowTest, FixedSizeWindowPaintsItsColoursAndReactsToThePointer) {
  // The window shows "Checking" while the feed keeps silent, then "Retry" (offline, nothing
  // installed) once it has gone.
  SilentFeed feed;
  WindowProcess window_process(display, tmp.path(), feed);
  const std::optional<std::string> window = display.find_window("Quellmoor");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(display.window_size(*window), (std::array<int, 2>{1280, 720}));
  const std::string hints = xprop(display, *window, "WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("program specified minimum size: 1280 by 720"), std::string::npos) << hints;
  EXPECT_NE(hints.find("program specified maximum size: 1280 by 720"), std::string::npos) << hints;
  // No maximise button and no maximise action: the Motif hints allow moving, minimising and
  // closing (functions 0x2c) with border, title, menu and minimise button (decorations 0x3a);
  // the EWMH actions name no maximising, resizing or full screen.
  EXPECT_EQ(xprop(display, *window, "_MOTIF_WM_HINTS"), "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x2c, 0x3a, 0x0, 0x0\n");
  const std::string actions = xprop(display, *window, "_NET_WM_ALLOWED_ACTIONS");
  EXPECT_TRUE(actions.starts_with("_NET_WM_ALLOWED_ACTIONS(ATOM) = ")) << actions;
  for (const char* allowed : {"_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_CLOSE"}) {
    EXPECT_NE(actions.find(allowed), std::string::npos) << actions;
  }
  for (const char* refused : {"MAXIMIZE", "RESIZE", "FULLSCREEN"}) {
    EXPECT_EQ(actions.find(refused), std::string::npos) << actions;
  }
  const std::string icon = test::run_program({"/usr/bin/xprop", "-id", *window, "-f", "_NET_WM_ICON", "32c", " $0 $1",
                                              "_NET_WM_ICON"},
                                             [&] {
                                               test::RunOptions o;
                                               o.env["DISPLAY"] = display.name();
                                               return o;
                                             }())
                               .out;
  EXPECT_TRUE(icon.starts_with("_NET_WM_ICON(CARDINAL) 256 256")) << icon;

  const Color panel = colors::kPanel;
  const Rgb disabled = over(colors::kAmberDisabled, panel);
  std::optional<Picture> checking =
      wait_for(display, *window, [&](const Picture& p) { return near(p, 930, 600, disabled); }, 10);
  ASSERT_TRUE(checking.has_value()) << "no frame with the disabled button";
  EXPECT_TRUE(near(*checking, 1200, 20, rgb(panel)));
  EXPECT_TRUE(near(*checking, 892, 300, rgb(colors::kBronze)));
  EXPECT_TRUE(near(*checking, 1000, 570, over(colors::kAmberTrack, panel)));
  EXPECT_TRUE(near(*checking, 1240, 571, over(colors::kAmberTrack, panel)));  // no fill while checking

  // The key art: the middle of the picture at full height, as the texture shows it.
  const std::optional<RgbaImage> art = decode_image(assets::kKeyArt);
  ASSERT_TRUE(art.has_value());
  EXPECT_TRUE(art->opaque);  // a JPEG: the background under it is not painted
  EXPECT_FALSE(decode_image(assets::kLogo)->opaque);
  const Rect uv = keyart_uv({0, art->width, art->height});
  for (const auto& [x, y] : {std::pair{20, 700}, std::pair{700, 600}, std::pair{400, 20}}) {
    const float u = uv.min.x + (uv.max.x - uv.min.x) * (static_cast<float>(x) + 0.5f) / 892.0f;
    const float v = uv.min.y + (uv.max.y - uv.min.y) * (static_cast<float>(y) + 0.5f) / 720.0f;
    const auto sx = static_cast<std::size_t>(u * static_cast<float>(art->width));
    const auto sy = static_cast<std::size_t>(v * static_cast<float>(art->height));
    const std::size_t i = (sy * static_cast<std::size_t>(art->width) + sx) * 4;
    EXPECT_TRUE(near(*checking, x, y, {art->pixels[i], art->pixels[i + 1], art->pixels[i + 2]}, 12));
  }

  // Offline with nothing installed: "Retry", enabled.
  feed.close();
  std::optional<Picture> idle =
      wait_for(display, *window, [&](const Picture& p) { return near(p, 930, 600, rgb(colors::kAmber)); });
  ASSERT_TRUE(idle.has_value()) << "the button never became enabled";

  ASSERT_TRUE(display.move_pointer(*window, 930, 600));
  EXPECT_TRUE(wait_for(display, *window, [&](const Picture& p) { return near(p, 930, 600, rgb(colors::kLightAmber)); },
                       5)
                  .has_value())
      << "no hover colour";

  // Settings: the rows' outlines appear (left edge of the first row), Back takes them away.
  EXPECT_TRUE(near(*idle, 922, 122, rgb(panel)));
  ASSERT_TRUE(display.click(*window, 1086, 689));
  EXPECT_TRUE(wait_for(display, *window, [&](const Picture& p) { return near(p, 922, 122, rgb(colors::kBronze)); }, 5)
                  .has_value())
      << "Settings did not open";
  ASSERT_TRUE(display.click(*window, 1086, 689));
  EXPECT_TRUE(wait_for(display, *window, [&](const Picture& p) { return near(p, 922, 122, rgb(panel)); }, 5).has_value())
      << "Back did not close Settings";
}

TEST_F(WindowTest, SecondStartHandsTheFocusToTheRunningWindow) {
  SilentFeed feed;
  feed.close();
  WindowProcess window_process(display, tmp.path(), feed);
  ASSERT_TRUE(display.find_window("Quellmoor").has_value());
  EXPECT_EQ(test::read_file(tmp.path() / "launcher.pid"), std::to_string(window_process.pid()));

  // This test's process counts as a launcher of the same file name, like a second start; the
  // window's focus watcher takes the request within the wait. The watcher starts once the window
  // has finished starting, which under the sanitizers on a loaded machine can take seconds after
  // the window shows, so the wait here is longer than a real second start's.
  EXPECT_TRUE(ask_running_instance(tmp.path(), 30s));
  EXPECT_FALSE(fs::exists(tmp.path() / "launcher.focus"));

  // A folder named like the request is never taken for one.
  fs::create_directory(tmp.path() / "launcher.focus");
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "launcher.focus"));
}

TEST_F(WindowTest, StartAfterAnUpdateIsConfirmedOnceTheWindowExists) {
  SilentFeed feed;
  {
    WindowProcess plain(display, tmp.path(), feed);
    ASSERT_TRUE(display.find_window("Quellmoor").has_value());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(tmp.path() / "launcher-ok-0.1.0"));
  }
  WindowProcess updated(display, tmp.path(), feed, true);
  ASSERT_TRUE(display.find_window("Quellmoor").has_value());
  for (int i = 0; i < 500 && !fs::exists(tmp.path() / "launcher-ok-0.1.0"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(test::read_file(tmp.path() / "launcher-ok-0.1.0"), fmt::format("{} 0.1.0", updated.pid()));
}

// A window's client area on the screen: x and y of its top left corner.
std::array<int, 2> screen_position(const VirtualDisplay& display, const std::string& window) {
  test::RunOptions options;
  options.env["DISPLAY"] = display.name();
  const std::string info = test::run_program({"/usr/bin/xwininfo", "-id", window}, options).out;
  std::array<int, 2> position{-1, -1};
  for (const auto& [label, index] : {std::pair{"Absolute upper-left X:", 0}, std::pair{"Absolute upper-left Y:", 1}}) {
    const std::size_t at = info.find(label);
    if (at != std::string::npos) position[static_cast<std::size_t>(index)] = std::atoi(info.c_str() + at + std::strlen(label));
  }
  return position;
}

// Under a real window manager the window cannot be maximised: openbox allows it no maximise
// action, and a double click on its title bar, openbox's binding for maximising, leaves it as it
// was. (Openbox still draws its maximise button, disabled, because the minimise button stands
// between it and the title.)
TEST_F(WindowTest, UnderAWindowManagerTheWindowCannotBeMaximised) {
  test::WindowManager manager(display);
  ASSERT_TRUE(manager.running()) << "openbox did not start";
  SilentFeed feed;
  feed.close();
  WindowProcess window_process(display, tmp.path(), feed);
  const std::optional<std::string> window = display.find_window("Quellmoor");
  ASSERT_TRUE(window.has_value());
  // The window manager writes the actions it allows once it manages the window (openbox adds
  // its own undecorate action to the list).
  std::string actions;
  for (int i = 0; i < 100 && actions.find("_OB_WM_ACTION_UNDECORATE") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    actions = xprop(display, *window, "_NET_WM_ALLOWED_ACTIONS");
  }
  ASSERT_NE(actions.find("_OB_WM_ACTION_UNDECORATE"), std::string::npos) << actions;
  EXPECT_EQ(actions.find("MAXIMIZE"), std::string::npos) << actions;
  EXPECT_NE(actions.find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << actions;

  const auto [x, y] = screen_position(display, *window);
  ASSERT_GT(y, 8);
  test::RunOptions options;
  options.env["DISPLAY"] = display.name();
  const test::RunResult click =
      test::run_program({"/usr/bin/xdotool", "mousemove", std::to_string(x + 300), std::to_string(y - 8), "click",
                         "--repeat", "2", "--delay", "80", "1"},
                        options);
  ASSERT_EQ(click.exit_code, 0) << click.err;
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(xprop(display, *window, "_NET_WM_STATE").find("MAXIMIZED"), std::string::npos);
  EXPECT_EQ(display.window_size(*window), (std::array<int, 2>{1280, 720}));
}

// Whether the process has a shared library whose file name starts with `name` mapped.
bool maps_library(pid_t pid, std::string_view name) {
  const std::string maps = test::read_file(fmt::format("/proc/{}/maps", pid));
  return maps.find(fmt::format("/{}", name)) != std::string::npos;
}

// The context comes through EGL; on a system without a usable EGL (here glvnd finds no EGL
// driver) it comes through GLX, and the window is the same.
TEST_F(WindowTest, WithoutAUsableEglTheContextComesThroughGlx) {
  SilentFeed feed;
  feed.close();
  for (const bool egl : {true, false}) {
    SCOPED_TRACE(egl ? "EGL" : "no EGL");
    if (!egl) {
      ASSERT_EQ(setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/no-egl-driver.json", 1), 0);
    }
    WindowProcess window_process(display, tmp.path(), feed);
    unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");  // the window's process has its own copy
    const std::optional<std::string> window = display.find_window("Quellmoor");
    ASSERT_TRUE(window.has_value());
    EXPECT_TRUE(wait_for(display, *window, [&](const Picture& p) {
                  return near(p, 1200, 20, rgb(colors::kPanel)) && near(p, 930, 600, rgb(colors::kAmber));
                }).has_value());
    EXPECT_EQ(maps_library(window_process.pid(), "libEGL_mesa.so"), egl);
    EXPECT_EQ(maps_library(window_process.pid(), "libGLX_mesa.so"), !egl);
  }
}

// Sets the display's X resources as xrdb would (the root window's RESOURCE_MANAGER), before any
// window program connects.
void set_x_resources(const VirtualDisplay& display, const std::string& resources) {
  test::RunOptions options;
  options.env["DISPLAY"] = display.name();
  const test::RunResult r = test::run_program(
      {"/usr/bin/xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", resources}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(WindowScale, AtDisplayScaleTwoEveryPointIsTwoPixels) {
  VirtualDisplay display(2800, 1600);
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  set_x_resources(display, "Xft.dpi:\t192\n");
  TempDir tmp;
  SilentFeed feed;
  WindowProcess window_process(display, tmp.path(), feed);
  const std::optional<std::string> window = display.find_window("Quellmoor");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(display.window_size(*window), (std::array<int, 2>{2560, 1440}));
  const std::string hints = xprop(display, *window, "WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("program specified maximum size: 2560 by 1440"), std::string::npos) << hints;

  // The colours of the layout at twice its coordinates.
  const Color panel = colors::kPanel;
  std::optional<Picture> checking = wait_for(
      display, *window, [&](const Picture& p) { return near(p, 2 * 930, 2 * 600, over(colors::kAmberDisabled, panel)); },
      10, 2560);
  ASSERT_TRUE(checking.has_value()) << "no frame with the disabled button";
  EXPECT_TRUE(near(*checking, 2 * 1200, 2 * 20, rgb(panel)));
  EXPECT_TRUE(near(*checking, 1784, 2 * 300, rgb(colors::kBronze)));  // the divider, 2 pixels wide
  EXPECT_TRUE(near(*checking, 1785, 2 * 300, rgb(colors::kBronze)));
  EXPECT_TRUE(near(*checking, 1786, 2 * 300, rgb(panel)));
  EXPECT_TRUE(near(*checking, 2 * 1000, 2 * 568, over(colors::kAmberTrack, panel)));  // the track, 12 pixels high
  EXPECT_TRUE(near(*checking, 2 * 1000, 2 * 574 - 1, over(colors::kAmberTrack, panel)));
  EXPECT_TRUE(near(*checking, 2 * 1000, 2 * 574, rgb(panel)));
  EXPECT_TRUE(near(*checking, 2 * 922, 2 * 594, over(colors::kAmberDisabled, panel)));  // the button's corners
  EXPECT_TRUE(near(*checking, 2 * 1250 - 1, 2 * 662 - 1, over(colors::kAmberDisabled, panel)));
  EXPECT_TRUE(near(*checking, 2 * 1250, 2 * 662 - 1, rgb(panel)));

  // The pointer works in points too: hover over the button, a click on the Settings link.
  feed.close();
  ASSERT_TRUE(wait_for(display, *window, [&](const Picture& p) { return near(p, 2 * 930, 2 * 600, rgb(colors::kAmber)); },
                       20, 2560)
                  .has_value())
      << "the button never became enabled";
  ASSERT_TRUE(display.move_pointer(*window, 2 * 930, 2 * 600));
  EXPECT_TRUE(wait_for(display, *window,
                       [&](const Picture& p) { return near(p, 2 * 930, 2 * 600, rgb(colors::kLightAmber)); }, 5, 2560)
                  .has_value())
      << "no hover colour";
  ASSERT_TRUE(display.click(*window, 2 * 1086, 2 * 689));
  EXPECT_TRUE(wait_for(display, *window,
                       [&](const Picture& p) { return near(p, 2 * 922, 2 * 122, rgb(colors::kBronze)); }, 5, 2560)
                  .has_value())
      << "Settings did not open";
}

// The rows of a screenshot that are an amber separator across the panel's content (news area).
std::vector<int> separator_rows(const Picture& picture) {
  std::vector<int> rows;
  for (int y = 90; y < 520; ++y) {  // above the status line, the bar and the button
    int amber = 0;
    for (int x = 930; x < 1240; ++x) {
      const auto p = picture.at(x, y);
      if (p[0] - p[2] > 35) ++amber;
    }
    if (amber > 290 && (rows.empty() || rows.back() != y - 1)) rows.push_back(y);
  }
  return rows;
}

TEST_F(WindowTest, NewsCharactersThatTheBodyFontHasAreNotReplacementCharacters) {
  // Two news items: the text, and the same text with U+FFFD in place of the characters beyond
  // Latin-1 and basic Greek. Were those drawn as U+FFFD, both would show the same pixels.
  const std::string text = "Minus −5 °C, a third ⅓ off, x² and H₂O, Ἀθῆναι";
  const std::string replaced = "Minus \uFFFD5 °C, a third \uFFFD off, x² and H\uFFFDO, \uFFFDθ\uFFFDναι";
  NewsCache cache;
  cache.published_unix = 1'700'000'000;
  cache.items = {{"2026-12-01", text, std::nullopt}, {"2026-12-01", replaced, std::nullopt}};
  test::write_file(news_cache_path(tmp.path()), write_pretty_json(cache));

  SilentFeed feed;
  WindowProcess window_process(display, tmp.path(), feed);
  const std::optional<std::string> window = display.find_window("Quellmoor");
  ASSERT_TRUE(window.has_value());
  std::optional<Picture> picture = wait_for(display, *window, [&](const Picture& p) {
    return near(p, 930, 600, over(colors::kAmberDisabled, colors::kPanel)) && separator_rows(p).size() >= 2;
  });
  ASSERT_TRUE(picture.has_value()) << "no frame with the news";
  const std::vector<int> rules = separator_rows(*picture);
  // Each text lies between its date (24 points above it) and 16 points above its separator.
  const int first_top = 124;
  const int first_bottom = rules[0] - 15;
  const int second_top = rules[0] + 16 + 24;
  const int second_bottom = rules[1] - 15;
  // The pixels that differ between the two texts, the second one shifted by up to 2 pixels
  // either way (the separator rows found are blended ones), at the best shift.
  auto differing_pixels = [&] {
    int best = std::numeric_limits<int>::max();
    for (int shift = -2; shift <= 2; ++shift) {
      int count = 0;
      for (int y = 0; y < std::min(first_bottom - first_top, second_bottom - second_top); ++y) {
        for (int x = 922; x < 1250; ++x) {
          const auto a = picture->at(x, first_top + y);
          const auto b = picture->at(x, second_top + shift + y);
          if (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 60) ++count;
        }
      }
      best = std::min(best, count);
    }
    return best;
  };
  auto text_pixels = [&](int top, int bottom) {
    int count = 0;
    for (int y = top; y < bottom; ++y) {
      for (int x = 922; x < 1250; ++x) count += picture->at(x, y)[0] > 120 ? 1 : 0;
    }
    return count;
  };
  EXPECT_GT(text_pixels(first_top, first_bottom), 200);
  EXPECT_GT(text_pixels(second_top, second_bottom), 200);
  EXPECT_EQ(rules.size(), 2u);
  EXPECT_GT(differing_pixels(), 100) << "the news text shows replacement characters";
}

TEST_F(WindowTest, LostDisplayEndsTheRunThroughItsFailurePath) {
  SilentFeed feed;
  feed.close();
  const fs::path err = tmp.path() / "stderr.txt";
  const fs::path data = tmp.path() / "data";
  fs::create_directory(data);
  WindowProcess window_process(display, data, feed, false, err);
  ASSERT_TRUE(display.find_window("Quellmoor").has_value());
  ASSERT_TRUE(fs::exists(data / "launcher.pid"));
  const std::string name = display.name();

  display.kill_server();
  const std::optional<int> code = window_process.wait_exit(20s);
  ASSERT_TRUE(code.has_value()) << "the window process still runs without its display";
  EXPECT_EQ(*code, 1);
  // The window system's text, as Xlib words it, on one line.
  const std::string line = test::read_file(err);
  EXPECT_TRUE(line == fmt::format("Quellmoor: X connection to {} broken (explicit kill or server shutdown)\n", name) ||
              (line.starts_with("Quellmoor: fatal IO error ") &&
               line.ends_with(fmt::format(" on X server \"{}\"\n", name)) &&
               std::count(line.begin(), line.end(), '\n') == 1))
      << line;
  EXPECT_FALSE(fs::exists(data / "launcher.pid"));
}

}  // namespace
}  // namespace qlm
