// The self-update of the launcher's window end to end, under a virtual display: a window closed
// while its launcher waits for the new one still lets the update have its outcome, the new
// window keeps the previous copy until it has confirmed its start, a launcher whose executable
// was put back still takes the focus of a second start, and a copy started elsewhere during an
// update leaves the installed launcher to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/virtual_display.h"

namespace qlm::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kMarker = "launcher-restore-pending";

// Whether `ready` holds every 100 ms for the whole of `span`.
bool holds_for(const std::function<bool()>& ready, std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!ready()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

bool running(pid_t pid) { return platform::process_is_running(static_cast<platform::ProcessId>(pid)); }

// The process id in a file that starts with one ("launcher.pid", "launcher-ok-{version}").
std::optional<pid_t> pid_in(const fs::path& file) {
  const std::string text = test::read_file(file);
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  if (digits == 0 || digits > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(text.substr(0, digits)));
}

// Every process of the system.
std::vector<pid_t> all_processes() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The fields of /proc/{pid}/stat after the program's name: the state letter ("R", "S", "T"
// stopped, ...) first, then the parent's id. Empty when there is no such process.
std::string stat_fields(pid_t pid) {
  const std::string stat = test::read_file(fmt::format("/proc/{}/stat", pid));
  const std::size_t close = stat.rfind(") ");
  return close == std::string::npos ? std::string() : stat.substr(close + 2);
}

char process_state(pid_t pid) {
  const std::string fields = stat_fields(pid);
  return fields.empty() ? '\0' : fields.front();
}

pid_t parent_of(pid_t pid) {
  const std::string fields = stat_fields(pid);
  return fields.size() > 2 ? std::atoi(fields.c_str() + 2) : 0;
}

// What /proc shows as the executable of a process, as the kernel writes it.
std::string exe_link(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
}

// The processes that run an executable from under `folder`, also one whose file has since
// been replaced or removed.
std::vector<pid_t> processes_running_from(const fs::path& folder) {
  std::vector<pid_t> pids;
  for (pid_t pid : all_processes()) {
    if (exe_link(pid).starts_with(folder.string() + "/") && running(pid)) pids.push_back(pid);
  }
  return pids;
}

// Kills, when the test ends, every process still running from under a folder: the launcher
// windows and new launchers that a test (or its failure) left behind.
class LeftoverProcesses {
 public:
  explicit LeftoverProcesses(fs::path folder) : folder_(std::move(folder)) {}
  ~LeftoverProcesses() {
    for (int round = 0; round < 3; ++round) {
      for (pid_t pid : processes_running_from(folder_)) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
  }
  LeftoverProcesses(const LeftoverProcesses&) = delete;
  LeftoverProcesses& operator=(const LeftoverProcesses&) = delete;

 private:
  fs::path folder_;
};

// While the object lives, this process is the "subreaper" of every process it starts: a launcher
// left behind when the program that started it has ended becomes its child, so that the test can
// wait for it and see how it ended.
class AdoptedLaunchers {
 public:
  AdoptedLaunchers() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptedLaunchers() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  AdoptedLaunchers(const AdoptedLaunchers&) = delete;
  AdoptedLaunchers& operator=(const AdoptedLaunchers&) = delete;

  // How the adopted process ended ("exit code N" or "signal N"), waiting up to `limit`; nothing
  // while it runs on.
  [[nodiscard]] std::optional<std::string> wait_for_end(pid_t pid, std::chrono::milliseconds limit) const {
    std::optional<std::string> end;
    (void)wait_until(
        [&] {
          int status = 0;
          if (::waitpid(pid, &status, WNOHANG) != pid) return false;
          end = WIFEXITED(status) ? fmt::format("exit code {}", WEXITSTATUS(status))
                                  : fmt::format("signal {}", WTERMSIG(status));
          return true;
        },
        limit);
    return end;
  }
};

// Runs an X client program (xdotool, xprop) on the display.
test::RunResult x_tool(const test::VirtualDisplay& display, const std::vector<std::string>& argv) {
  test::RunOptions options;
  options.env["DISPLAY"] = display.name();
  options.timeout = 30s;
  return test::run_program(argv, options);
}

// Whether the window manager has framed the window (it writes the frame's extents then).
bool framed(const test::VirtualDisplay& display, const std::string& window) {
  const test::RunResult r = x_tool(display, {"/usr/bin/xprop", "-id", window, "_NET_FRAME_EXTENTS"});
  return r.exit_code == 0 && r.out.find(" = ") != std::string::npos;
}

// Closes the window as a user does under the window manager: the window gets the focus and
// Alt+F4 goes to openbox, which asks the window to close (WM_DELETE_WINDOW).
bool close_with_alt_f4(const test::VirtualDisplay& display, const std::string& window) {
  return x_tool(display, {"/usr/bin/xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4"})
             .exit_code == 0;
}

// The mapped windows titled "Quellmoor".
std::vector<std::string> launcher_windows(const test::VirtualDisplay& display) {
  return x_tool(display, {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Quellmoor$"}).out_lines();
}

// The display's X server: the one Xvfb process that this test process started (each test has
// one display at a time).
std::optional<pid_t> server_of(const test::VirtualDisplay& display) {
  std::vector<pid_t> servers;
  for (pid_t pid : all_processes()) {
    if (parent_of(pid) == ::getpid() && exe_link(pid) == "/usr/bin/Xvfb" && running(pid)) servers.push_back(pid);
  }
  if (display.name().empty() || servers.size() != 1) return std::nullopt;
  return servers.front();
}

// Holds the display's X server stopped (SIGSTOP): its clients wait for every answer. It always
// runs again by the end of the test.
class StoppedServer {
 public:
  explicit StoppedServer(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~StoppedServer() { resume(); }
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;
  void resume() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

// Whether another process holds the lock on the file (an flock, as the launchers take it).
bool locked_by_another(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // lets go of the lock when this took it
  return busy;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  return fs::is_regular_file(a) && fs::is_regular_file(b) && test::read_file(a) == test::read_file(b);
}

std::string version_of(const fs::path& launcher) {
  test::RunOptions options;
  options.timeout = 20s;  // whatever program is there
  return test::run_program({launcher.string(), "--version"}, options).out;
}

// Closing the window while its launcher waits for the new one's confirmation takes the window
// away, but the process stays until the hand-over has its outcome: here the new launcher never
// confirms, and the previous one is put back once the wait is over.
TEST(SelfUpdateWindowE2e, ClosingTheWindowDuringTheWaitLetsTheRestoreFinish) {
  test::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not start";
  test::use_display(display);
  test::WindowManager manager(display);
  ASSERT_TRUE(manager.running()) << "openbox did not start";

  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release();
  // The "new launcher" runs on without ever confirming its start.
  feed.publish_launcher("0.2.0", 200, client_program());
  User user(root.path() / "user");
  LeftoverProcesses leftovers(root.path());
  AdoptedLaunchers adopted;
  const fs::path installed = user.data_dir() / "Quellmoor";
  const fs::path marker = user.data_dir() / kMarker;

  // The first start installs the launcher and opens the window from there. Its standard streams
  // are closed, as a start from the desktop has none worth keeping: a pipe of this test would be
  // gone once the first start has ended, and the new launcher would die writing to it. In a
  // sanitizer build the leak check stays off: the software OpenGL driver leaves allocations
  // behind at every window's end, and what counts here is how the launcher itself ends.
  test::RunResult first = user.run_with_streams({}, test::Stream::Closed, test::Stream::Closed,
                                                {{"QLM_CLIENT_MODE", "run:30"},
                                                 {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
  ASSERT_EQ(first.exit_code, 0);
  const std::optional<std::string> window = display.find_window("Quellmoor", 30);
  ASSERT_TRUE(window) << "no window";
  const std::optional<pid_t> old_pid = pid_in(user.data_dir() / "launcher.pid");
  ASSERT_TRUE(old_pid) << "no launcher.pid";
  ASSERT_EQ(parent_of(*old_pid), ::getpid()) << "the window's launcher was not adopted";
  // The window's launcher has put the new one in place and waits for its confirmation.
  ASSERT_TRUE(wait_until([&] { return test::read_file(marker).starts_with(fmt::format("pid {}\n", *old_pid)); }, 60s))
      << "no update under way: " << test::read_file(marker);
  const auto swapped = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return framed(display, *window); }, 10s)) << "openbox did not take the window";

  ASSERT_TRUE(close_with_alt_f4(display, *window));
  EXPECT_TRUE(wait_until([&] { return launcher_windows(display).empty(); }, 10s)) << "the window stayed";
  EXPECT_TRUE(wait_until([&] { return !fs::exists(user.data_dir() / "launcher.pid"); }, 10s))
      << "launcher.pid outlived the window";
  // Without its window the launcher still waits for the new one.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(running(*old_pid)) << "the launcher ended with its window";
  EXPECT_TRUE(fs::exists(marker)) << "the update was cut short";

  // After its wait of 20 s it stops the new launcher, puts the previous one back and ends.
  const auto left = swapped + 45s - std::chrono::steady_clock::now();
  EXPECT_EQ(adopted.wait_for_end(*old_pid, std::chrono::duration_cast<std::chrono::milliseconds>(left)),
            std::optional<std::string>("exit code 0"))
      << "how the window's launcher ended after its wait (nothing: it runs on)";
  EXPECT_TRUE(same_bytes(installed, launcher_build("v1"))) << "the previous launcher is not back";
  EXPECT_TRUE(same_bytes(installed.string() + ".failed", client_program()));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(installed.string() + ".old"));
  EXPECT_EQ(processes_running_from(user.data_dir()), std::vector<pid_t>{}) << "the rejected launcher runs on";
  EXPECT_THAT(version_of(installed), StartsWith("Quellmoor launcher 0.1.0 "));
  EXPECT_TRUE(launcher_windows(display).empty());
}

// After its hand-over the new launcher removes the previous copy and the marker only once the old
// launcher has ended and its own window exists (its start is confirmed). In between it holds the
// marker itself, so that no other start takes the update for one left unfinished.
TEST(SelfUpdateWindowE2e, TheNewWindowKeepsThePreviousCopyUntilItHasConfirmed) {
  test::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not start";
  test::use_display(display);

  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release();
  feed.publish_launcher("0.2.0", 200, launcher_build("v2"));
  User user(root.path() / "user");
  LeftoverProcesses leftovers(root.path());
  const fs::path installed = user.data_dir() / "Quellmoor";
  const fs::path old_copy = installed.string() + ".old";
  const fs::path marker = user.data_dir() / kMarker;
  const fs::path confirmation = user.data_dir() / "launcher-ok-0.2.0";

  // The window's launcher stops once the new launcher has taken the installed path, and dies as
  // soon as it has started it (as when it is killed during its wait).
  test::RunResult first =
      user.run({}, {{"QLM_TEST_STOP_AT", "swap-placed-new"}, {"QLM_TEST_KILL_AT", "swap-started-new"}});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  std::optional<pid_t> old_pid;
  ASSERT_TRUE(wait_until(
      [&] {
        old_pid = pid_in(user.data_dir() / "launcher.pid");
        return old_pid && process_state(*old_pid) == 'T';
      },
      60s))
      << "the window's launcher did not stop at the swap";
  EXPECT_TRUE(same_bytes(installed, launcher_build("v2")));

  // With the X server stopped the new launcher cannot make its window, so it cannot confirm.
  const std::optional<pid_t> server = server_of(display);
  ASSERT_TRUE(server) << "no X server for " << display.name();
  StoppedServer stopped(*server);
  ASSERT_EQ(::kill(*old_pid, SIGCONT), 0);
  ASSERT_TRUE(wait_until([&] { return !running(*old_pid); }, 30s)) << "the old launcher did not end";
  EXPECT_TRUE(wait_until([&] { return locked_by_another(marker); }, 10s)) << "nobody holds the marker";
  EXPECT_TRUE(holds_for(
      [&] {
        return fs::exists(old_copy) && fs::exists(marker) && locked_by_another(marker) && !fs::exists(confirmation);
      },
      3s))
      << "old copy: " << fs::exists(old_copy) << ", marker: " << fs::exists(marker)
      << ", held: " << locked_by_another(marker) << ", confirmed: " << fs::exists(confirmation);

  // Once the display answers, the window comes, confirms, and only then the launcher tidies up.
  stopped.resume();
  ASSERT_TRUE(wait_until([&] { return fs::exists(confirmation); }, 30s)) << "the new launcher did not confirm";
  EXPECT_THAT(test::read_file(confirmation), ::testing::MatchesRegex("[0-9]+ 0\\.2\\.0"));
  const std::optional<pid_t> new_pid = pid_in(confirmation);
  ASSERT_TRUE(new_pid);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(old_copy) && !fs::exists(marker); }, 20s))
      << "old copy: " << fs::exists(old_copy) << ", marker: " << fs::exists(marker);
  EXPECT_FALSE(fs::exists(installed.string() + ".failed"));
  EXPECT_TRUE(same_bytes(installed, launcher_build("v2")));
  EXPECT_TRUE(display.find_window("Quellmoor", 10)) << "no window of the new launcher";
  EXPECT_TRUE(running(*new_pid));
  ::kill(*new_pid, SIGKILL);
}

// A window whose update failed runs on from an executable whose name now belongs to the restored
// file (the kernel shows it as "... (deleted)"): a second start still finds it and hands it the
// focus, instead of opening a second window.
TEST(SelfUpdateWindowE2e, ASecondStartAfterAFailedUpdateHandsOverTheFocus) {
  test::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not start";
  test::use_display(display);

  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release();
  // The "new launcher" ends at once.
  feed.publish_launcher("0.2.0", 200, client_program());
  User user(root.path() / "user");
  LeftoverProcesses leftovers(root.path());
  const fs::path installed = user.data_dir() / "Quellmoor";
  const fs::path pid_file = user.data_dir() / "launcher.pid";

  test::RunResult first = user.run_with_streams({}, test::Stream::Closed, test::Stream::Closed,
                                                {{"QLM_CLIENT_MODE", "exit:1"}});
  ASSERT_EQ(first.exit_code, 0);
  ASSERT_TRUE(display.find_window("Quellmoor", 30)) << "no window";
  const std::optional<pid_t> old_pid = pid_in(pid_file);
  ASSERT_TRUE(old_pid) << "no launcher.pid";
  ASSERT_TRUE(wait_until(
      [&] { return fs::exists(installed.string() + ".failed") && !fs::exists(user.data_dir() / kMarker); }, 60s))
      << "the update was not undone";
  EXPECT_TRUE(same_bytes(installed, launcher_build("v1")));
  ASSERT_TRUE(running(*old_pid)) << "the window did not stay";
  EXPECT_EQ(exe_link(*old_pid), installed.string() + " (deleted)");
  ASSERT_EQ(launcher_windows(display).size(), 1u);

  test::RunResult second = user.run({});
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_FALSE(fs::exists(user.data_dir() / "launcher.focus")) << "the window did not take the focus request";
  // No second launcher window: one would write its own process id and map its own window.
  EXPECT_TRUE(holds_for([&] { return launcher_windows(display).size() == 1 && pid_in(pid_file) == old_pid; }, 3s))
      << "windows: " << launcher_windows(display).size() << ", launcher.pid: " << test::read_file(pid_file);
  EXPECT_EQ(processes_running_from(user.data_dir()), std::vector<pid_t>{*old_pid});
}

// While the installed launcher waits for the new one's confirmation, a window start of a copy from
// elsewhere does not install itself over it: it says why and opens its window from where it is.
TEST(SelfUpdateWindowE2e, ASecondCopyDuringTheWaitLeavesTheInstalledLauncherAlone) {
  test::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not start";
  test::use_display(display);

  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release();
  // The "new launcher" runs on without ever confirming its start.
  feed.publish_launcher("0.2.0", 200, client_program());
  User user(root.path() / "user");
  const fs::path installed = user.data_dir() / "Quellmoor";
  const fs::path marker = user.data_dir() / kMarker;
  fs::create_directories(user.data_dir());
  fs::copy_file(launcher_build("v1"), installed);
  // Another build, as a fresh download would be: an install of it would show at the installed path.
  const fs::path downloaded = root.path() / "downloads" / "Quellmoor";
  fs::create_directories(downloaded.parent_path());
  fs::copy_file(launcher_build("v2"), downloaded);
  std::future<test::RunResult> updating;
  std::future<test::RunResult> other;
  LeftoverProcesses leftovers(root.path());  // goes first, so that the runs above end

  updating = std::async(std::launch::async, [&] {
    return user.run_copy(installed, {"--headless", "--no-play"}, {{"QLM_CLIENT_MODE", "run:30"}});
  });
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }, 60s)) << "the installed launcher did not swap";

  other = std::async(std::launch::async, [&] { return user.run_copy(downloaded, {}); });
  ASSERT_TRUE(display.find_window("Quellmoor", 30)) << "no window";
  const std::optional<pid_t> window_pid = pid_in(user.data_dir() / "launcher.pid");
  ASSERT_TRUE(window_pid) << "no launcher.pid";
  EXPECT_EQ(exe_link(*window_pid), downloaded.string()) << "the window does not run from the copy started";
  ::kill(*window_pid, SIGKILL);
  const test::RunResult window_run = other.get();
  EXPECT_THAT(window_run.err, HasSubstr(fmt::format(
                                  "install: an earlier launcher update is not finished yet (running from {})\n",
                                  downloaded.string())));

  const test::RunResult update_run = updating.get();
  EXPECT_EQ(update_run.exit_code, 0) << update_run.out << update_run.err;
  EXPECT_THAT(update_run.out, HasSubstr("launcher update failed, staying on 0.1.0: the new launcher did not "
                                        "confirm its start within 20s\n"));
  EXPECT_TRUE(same_bytes(installed, launcher_build("v1")));
  EXPECT_TRUE(same_bytes(installed.string() + ".failed", client_program()));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(installed.string() + ".old"));
}

}  // namespace
}  // namespace qlm::e2e
