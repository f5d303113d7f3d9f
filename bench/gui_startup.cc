// Window start-up and idle cost, run by hand:
//
//   build/bench/bench_gui_startup [idle seconds, default 30]
//
// Starts an Xvfb display of its own, then starts itself again as the window process (the real
// window: GLFW, OpenGL on Mesa's software renderer, Dear ImGui, fonts, pictures, worker and focus
// watcher; the update feed is unreachable, so the window settles in its idle state). Reports
// the time from starting that process to its first presented frame, and the CPU time the whole
// window process (all its threads) used while idle.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"
#include "zo_launcher/assets.h"
#include "zo_launcher/gui.h"
#include "zo_launcher/gui_shell.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The window process: runs the window and writes one byte to `fd` after the first frame.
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
  options.icon = qlm::decode_image(qlm::assets::kIcon);
  qlm::ShellObserver observer;
  observer.first_frame_presented = [fd] {
    const char byte = 1;
    (void)!write(fd, &byte, 1);
  };
  auto error = qlm::run_window(
      options, [&](qlm::AppContext& context) { return qlm::create_app(context, std::move(settings), false); },
      observer);
  if (error) fmt::print(stderr, "window: {}\n", *error);
  std::_Exit(error ? 1 : 0);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--window") return run_window_process(std::atoi(argv[2]), argv[3]);
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 30;

  qlm::test::VirtualDisplay display;
  if (display.name().empty()) {
    fmt::print(stderr, "could not start Xvfb\n");
    return 1;
  }
  qlm::test::use_display(display);

  int fds[2];
  if (pipe(fds) != 0) return 1;
  const std::string fd_text = std::to_string(fds[1]);
  qlm::test::TempDir data;
  const std::string data_text = data.path().string();
  char* child_argv[] = {argv[0], const_cast<char*>("--window"), const_cast<char*>(fd_text.c_str()),
                        const_cast<char*>(data_text.c_str()), nullptr};
  const auto started = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, child_argv, environ) != 0) return 1;
  close(fds[1]);
  char byte = 0;
  const bool painted = read(fds[0], &byte, 1) == 1;
  const auto first_frame = Clock::now();
  close(fds[0]);
  if (!painted) {
    fmt::print(stderr, "the window process ended before its first frame\n");
    waitpid(pid, nullptr, 0);
    return 1;
  }
  fmt::print("first frame presented {:.1f} ms after the process started\n",
             std::chrono::duration<double, std::milli>(first_frame - started).count());

  // Let the first update check end (offline) and the window settle, then measure.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu_before = cpu_seconds(pid);
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double cpu = cpu_seconds(pid) - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - idle_start).count();
  fmt::print("idle window: {:.3f} s CPU in {:.1f} s = {:.2f} % of one core\n", cpu, wall, 100.0 * cpu / wall);

  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return 0;
}
