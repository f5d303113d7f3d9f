/*
 * Starts an Xvfb server and drives it through external X tools run with run_program. xdotool
 * finds, measures and clicks windows, import captures them as PNG for stb_image to decode, openbox
 * acts as a window manager, and xprop checks that it is up. Each tool call gets DISPLAY from the
 * display's name and a 30 s limit.
 */
#include "tests/support/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <stb_image.h>

#include "tests/support/run.h"

extern char** environ;

namespace qlm::test {
namespace {

RunOptions on(const VirtualDisplay& display) {
  RunOptions options;
  options.env["DISPLAY"] = display.name();
  options.timeout = std::chrono::seconds(30);
  return options;
}

// Reads the display number that Xvfb writes to its -displayfd pipe, waiting up to 10 s.
std::string read_display_number(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 100 ms slices lets the 10 s deadline be checked even while Xvfb writes nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // End-of-file means Xvfb closed the pipe or ended; whatever was read so far is returned.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

VirtualDisplay::VirtualDisplay(int width, int height) {
  int fds[2];
  // Without a pipe no server is started, and name_ keeps its initial value.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // dup2 clears close-on-exec
  // For example, 1280 by 720 gives "1280x720x24", a 24-bit screen 0.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(),
                        "-nolisten", "tcp", "-noreset", nullptr};
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end is closed, so the read below sees end-of-file once Xvfb
  // ends or closes fd 3.
  close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(fds[0]);
    return;
  }
  const std::string number = read_display_number(fds[0]);
  close(fds[0]);
  // The number 1 gives ":1"; on a timeout the server keeps running but name_ stays unset.
  if (!number.empty()) name_ = ":" + number;
}

void VirtualDisplay::kill_server() {
  // pid_ becomes -1 afterwards, so the destructor does not signal a process id that has already
  // been reaped.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // SIGTERM gets up to 50 × 20 ms = 1 s to end the server; waitpid returns 0 only while it is
  // still running.
  for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Once the loop has reaped the server, this waitpid returns -1 rather than 0, so SIGKILL goes
  // only to a server still alive.
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

std::optional<std::string> VirtualDisplay::find_window(const std::string& title, double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    // The title is a regular expression anchored at both ends, so only a whole-name match counts.
    // The loop runs at least once even for 0 seconds, and the first window id printed wins.
    RunResult r = run_program({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, on(*this));
    if (r.exit_code == 0 && !r.out_lines().empty()) return r.out_lines().front();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::optional<std::array<int, 2>> VirtualDisplay::window_size(const std::string& window) const {
  RunResult r = run_program({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window}, on(*this));
  if (r.exit_code != 0) return std::nullopt;
  std::array<int, 2> size{-1, -1};
  for (const std::string& line : r.out_lines()) {
    // 6 and 7 are the lengths of "WIDTH=" and "HEIGHT="; a missing line leaves -1.
    if (line.starts_with("WIDTH=")) size[0] = std::atoi(line.c_str() + 6);
    if (line.starts_with("HEIGHT=")) size[1] = std::atoi(line.c_str() + 7);
  }
  return size;
}

bool VirtualDisplay::move_pointer(const std::string& window, int x, int y) const {
  return run_program({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y)},
                     on(*this))
             .exit_code == 0;
}

bool VirtualDisplay::click(const std::string& window, int x, int y) const {
  // Moves the pointer to window-relative x, y and presses button 1, both in one xdotool run.
  return run_program({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y),
                      "click", "1"},
                     on(*this))
             .exit_code == 0;
}

std::array<std::uint8_t, 4> Picture::at(int x, int y) const {
  // Row-major RGBA: for width 100, pixel (2, 1) starts at (1 × 100 + 2) × 4 = 408.
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

std::optional<Picture> capture_window(const VirtualDisplay& display, const std::string& window) {
  RunResult r = run_program({"/usr/bin/import", "-window", window, "png:-"}, on(display));
  if (r.exit_code != 0 || r.out.empty()) return std::nullopt;
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(r.out.data()),
                                          static_cast<int>(r.out.size()), &width, &height, &channels, 4);
  if (pixels == nullptr) return std::nullopt;
  // The pixels are copied into the vector, so stb's buffer can be freed at once.
  Picture picture{width, height, {pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4}};
  stbi_image_free(pixels);
  return picture;
}

void use_display(const VirtualDisplay& display) {
  setenv("DISPLAY", display.name().c_str(), 1);
  // Set in this process, so the programs it starts inherit them; LIBGL_ALWAYS_SOFTWARE makes Mesa
  // render in software.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
}

WindowManager::WindowManager(const VirtualDisplay& display) : display_(display) {
  pid_ = fork();
  // Only the child runs openbox; if openbox cannot start, the child ends with 127 and running()
  // then returns false.
  if (pid_ == 0) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    setenv("DISPLAY", display.name().c_str(), 1);
    execl("/usr/bin/openbox", "openbox", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
}

WindowManager::~WindowManager() {
  // A failed fork leaves pid_ at -1, so nothing is killed.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool WindowManager::running() const {
  RunOptions options;
  options.env["DISPLAY"] = display_.name();
  // Up to 100 tries, 50 ms apart; the property holds a window id only once a window manager has
  // registered itself.
  for (int i = 0; i < 100; ++i) {
    const RunResult r = run_program({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, options);
    if (r.out.find("window id") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace qlm::test
