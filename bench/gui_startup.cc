// Window start-up and idle cost, run by hand:
//
//   build/bench/bench_gui_startup [runs, default 7] [idle seconds, default 30]
//
// Starts an Xvfb display of its own and, on it, starts this program again in turns as
//  - a bare window: GLFW, an OpenGL 3 context made the default way (GLX on X), one frame cleared
//    to one colour (the floor that any window of this kind pays on this display),
//  - the same bare window with its context made through EGL, as the launcher makes its own, and
//  - the launcher's window: GLFW, OpenGL on Mesa's software renderer, Dear ImGui, fonts,
//    pictures, worker and focus watcher (the update feed is unreachable, so the window settles
//    in its idle state).
// Reports for each the median time from starting the process to its first presented frame, the
// launcher's median as a ratio to each bare window's, and the CPU time the whole launcher window
// process (all its threads) used while idle.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"
#include "zo_launcher/assets.h"
#include "zo_launcher/gui.h"
#include "zo_launcher/gui_shell.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

void signal_first_frame(int fd) {
  const char byte = 1;
  (void)!write(fd, &byte, 1);
}

// The launcher's window process: runs the window and writes one byte to `fd` after the first frame.
int run_window_process(int fd, const char* data_dir) {
  qlm::LauncherSettings settings;
  settings.data_dir = data_dir;
  settings.feed_url = "https://127.0.0.1:9";  // nothing listens: the check ends offline at once
  settings.channel = "stable";
  settings.platform = "linux-x86_64";
  settings.retry_pause = std::chrono::milliseconds(0);
  settings.http_client = std::make_unique<qlm::platform::HttpClient>(qlm::default_http_config());
  settings.exe_path = "/proc/self/exe";

  qlm::WindowOptions options;
  options.title = "Quellmoor";
  options.icon = qlm::assets::kIcon;
  options.preload_images = {qlm::assets::kKeyArt, qlm::assets::kLogo};
  qlm::ShellObserver observer;
  observer.first_frame_presented = [fd] { signal_first_frame(fd); };
  auto error = qlm::run_window(
      options, [&](qlm::AppContext& context) { return qlm::create_app(context, std::move(settings), false); },
      observer);
  if (error) fmt::print(stderr, "window: {}\n", *error);
  std::_Exit(error ? 1 : 0);
}

// The bare window process: the same kind of window and context, one frame of one colour.
int run_bare_process(int fd, bool egl) {
  if (glfwInit() != GLFW_TRUE) return 1;
  if (egl) glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(1280, 720, "Bare", nullptr, nullptr);
  if (window == nullptr) return 1;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  glClearColor(18 / 255.0f, 23 / 255.0f, 42 / 255.0f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glfwSwapBuffers(window);
  signal_first_frame(fd);
  while (glfwWindowShouldClose(window) == GLFW_FALSE) glfwWaitEvents();
  glfwTerminate();
  std::_Exit(0);
}

// user + system CPU seconds of a process (all threads).
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0;
  unsigned long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Started {
  pid_t pid = -1;
  double first_frame_ms = -1;  // negative: the process ended before its first frame
};

// Starts this program in `mode` and waits for its first frame. The process is left running.
Started start(const char* self, const char* mode, const std::string& data_dir) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const std::string fd_text = std::to_string(fds[1]);
  char* child_argv[] = {const_cast<char*>(self), const_cast<char*>(mode), const_cast<char*>(fd_text.c_str()),
                        const_cast<char*>(data_dir.c_str()), nullptr};
  Started started;
  const auto begin = Clock::now();
  if (posix_spawn(&started.pid, "/proc/self/exe", nullptr, nullptr, child_argv, environ) != 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  close(fds[1]);
  char byte = 0;
  const bool painted = read(fds[0], &byte, 1) == 1;
  const auto end = Clock::now();
  close(fds[0]);
  if (painted) started.first_frame_ms = std::chrono::duration<double, std::milli>(end - begin).count();
  return started;
}

void stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--window") return run_window_process(std::atoi(argv[2]), argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--bare") return run_bare_process(std::atoi(argv[2]), false);
  if (argc == 4 && std::string(argv[1]) == "--bare-egl") return run_bare_process(std::atoi(argv[2]), true);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 30;

  qlm::test::VirtualDisplay display;
  if (display.name().empty()) {
    fmt::print(stderr, "could not start Xvfb\n");
    return 1;
  }
  qlm::test::use_display(display);

  // Turns of bare and launcher windows on the same display, so that both see the same load.
  std::vector<double> bare;
  std::vector<double> bare_egl;
  std::vector<double> launcher;
  pid_t idle_pid = -1;
  for (int i = 0; i < runs; ++i) {
    qlm::test::TempDir data;
    const std::string data_text = data.path().string();
    const Started b = start(argv[0], "--bare", data_text);
    if (b.pid > 0) stop(b.pid);
    const Started e = start(argv[0], "--bare-egl", data_text);
    if (e.pid > 0) stop(e.pid);
    const Started w = start(argv[0], "--window", data_text);
    if (b.first_frame_ms < 0 || e.first_frame_ms < 0 || w.first_frame_ms < 0) {
      fmt::print(stderr, "a window process ended before its first frame\n");
      if (w.pid > 0) stop(w.pid);
      return 1;
    }
    bare.push_back(b.first_frame_ms);
    bare_egl.push_back(e.first_frame_ms);
    launcher.push_back(w.first_frame_ms);
    fmt::print("run {}: bare window {:.1f} ms (EGL {:.1f} ms), launcher window {:.1f} ms\n", i + 1, b.first_frame_ms,
               e.first_frame_ms, w.first_frame_ms);
    if (i + 1 < runs) {
      stop(w.pid);
    } else {
      idle_pid = w.pid;
      // Let the first update check end (offline) and the window settle, then measure.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const double cpu_before = cpu_seconds(idle_pid);
      const auto idle_start = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      const double cpu = cpu_seconds(idle_pid) - cpu_before;
      const double wall = std::chrono::duration<double>(Clock::now() - idle_start).count();
      stop(idle_pid);
      const double bare_ms = median(bare);
      const double bare_egl_ms = median(bare_egl);
      const double launcher_ms = median(launcher);
      fmt::print("first frame, median of {}: bare window {:.1f} ms, launcher window {:.1f} ms, ratio {:.2f}\n", runs,
                 bare_ms, launcher_ms, launcher_ms / bare_ms);
      fmt::print("bare window with an EGL context, as the launcher's: {:.1f} ms, ratio {:.2f}\n", bare_egl_ms,
                 launcher_ms / bare_egl_ms);
      fmt::print("idle launcher window: {:.3f} s CPU in {:.1f} s = {:.2f} % of one core\n", cpu, wall,
                 100.0 * cpu / wall);
    }
  }
  return 0;
}
