// The single-instance handshake against real processes: a launcher-like process (a copy of
// `sleep` under the launcher's name), other programs, dead processes and a watcher that answers.
#include "zo_launcher/single.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace qlm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

// A running `sleep` started from `program`; killed and reaped by its pid when it goes away.
class RunningProcess {
 public:
  // argv[0] is the copy's own path, so the process runs under the copy's file name; the argument
  // 30 keeps sleep alive for 30 seconds, longer than any test here needs.
  explicit RunningProcess(const fs::path& program) {
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
    // pid_ stays 0 when spawning fails; the tests check this with ASSERT_GT, and the destructor
    // uses it to skip kill.
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~RunningProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaping after SIGKILL leaves no zombie under this pid, which the ended-launcher case
      // depends on.
      waitpid(pid_, nullptr, 0);
    }
  }
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// A copy of the `sleep` executable under another file name.
fs::path sleep_named(const fs::path& folder, const std::string& name) {
  const fs::path copy = folder / name;
  fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
  // owner_all gives the owner read, write and execute rights, so posix_spawn can run the copy.
  fs::permissions(copy, fs::perms::owner_all);
  return copy;
}

// Reads the Linux /proc link to this test binary, so the name is the one this process runs under.
std::string own_exe_name() { return fs::read_symlink("/proc/self/exe").filename().string(); }

// Deletes "launcher.focus" as soon as it appears, as a running launcher's focus watcher does.
class FakeWatcher {
 public:
  explicit FakeWatcher(fs::path data_dir)
      : thread_([this, focus = data_dir / "launcher.focus"] {
          while (!stop_) {
            // A request is taken once its writer has filled it.
            if (std::string text = read_file(focus); !text.empty()) {
              {
                std::lock_guard lock(mutex_);
                seen_ = text;
              }
              fs::remove(focus);
            }
            // Polling every 20ms keeps the answer well inside the timeouts the tests allow.
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~FakeWatcher() {
    // The loop sees stop_ within one 20ms pause, so join returns soon.
    stop_ = true;
    thread_.join();
  }
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;
  [[nodiscard]] std::string seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string seen_;
  // Declared last so that stop_, mutex_ and seen_ are built before the thread starts using them.
  std::thread thread_;
};

TEST(PidFile, WritesOwnIdAndClearsAStaleFocusRequest) {
  TempDir tmp;
  const fs::path data = tmp.path() / "missing" / "Quellmoor";
  write_file(data / "launcher.focus", "77");
  write_file(data / "launcher.pid", "12345678\n");

  // The pid file should now hold only this process's id, with no trailing newline, and the stale
  // focus request should be gone.
  write_pid_file(data);

  EXPECT_EQ(read_file(data / "launcher.pid"), std::to_string(getpid()));
  EXPECT_FALSE(fs::exists(data / "launcher.focus"));
}

TEST(PidFile, WriteFailureIsIgnored) {
  TempDir tmp;
  write_file(tmp.path() / "file", "not a folder");
  write_pid_file(tmp.path() / "file");  // the data folder cannot be made: nothing happens
  EXPECT_EQ(read_file(tmp.path() / "file"), "not a folder");
}

TEST(PidFile, RemovedOnlyWhenItStillNamesThisProcess) {
  const std::string own = std::to_string(getpid());
  struct Case {
    std::string content;
    bool removed;
  };
  // White space around the id, including CR and LF, is allowed, but a sign or a leading zero makes
  // the text a different string, so the file stays; empty text never matches.
  const Case cases[] = {
      {own, true},
      {own + "\r\n", true},
      {" \t" + own + " ", true},
      {"+" + own, false},
      {"0" + own, false},
      {"4242", false},
      {"", false},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    write_file(tmp.path() / "launcher.pid", c.content);
    remove_own_pid_file(tmp.path());
    EXPECT_EQ(!fs::exists(tmp.path() / "launcher.pid"), c.removed) << "content: " << c.content;
  }
  TempDir empty;
  remove_own_pid_file(empty.path());  // no file: nothing to do
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST(AskRunningInstance, NoLauncherBehindThePidFileMeansNoRequest) {
  TempDir tmp;
  RunningProcess other_program("/bin/sleep");
  ASSERT_GT(other_program.pid(), 0);
  pid_t dead = 0;
  {
    // The inner scope ends this launcher-named process, so its id no longer names a live launcher.
    RunningProcess ended(sleep_named(tmp.path(), "Quellmoor"));
    dead = ended.pid();
  }
  // No case may report a running launcher or leave a focus request: text that is not a plain
  // decimal id, a value past the 32-bit range, this process itself, an ended launcher, and a
  // process under another name.
  const std::string cases[] = {
      "",
      "   ",
      "abc",
      "12a",
      "-5",
      "4294967296",
      "\xff\xfe" "1",
      std::to_string(getpid()),                // this process
      std::to_string(dead),                    // a launcher that has ended
      std::to_string(other_program.pid()),     // another program
  };
  for (const std::string& content : cases) {
    write_file(tmp.path() / "launcher.pid", content);
    EXPECT_FALSE(ask_running_instance(tmp.path(), 3s)) << "content: " << content;
    EXPECT_FALSE(fs::exists(tmp.path() / "launcher.focus")) << "content: " << content;
  }
  fs::remove(tmp.path() / "launcher.pid");
  // With no pid file at all, the answer is also false.
  EXPECT_FALSE(ask_running_instance(tmp.path(), 3s));
}

TEST(AskRunningInstance, RunningLauncherThatAnswersTakesTheStart) {
  // The installed name in any letter case, or this launcher's own file name.
  for (const std::string& name : {std::string("Quellmoor"), std::string("QUELLMOOR"), own_exe_name()}) {
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    RunningProcess launcher(sleep_named(tmp.path(), name));
    ASSERT_GT(launcher.pid(), 0);
    // A sign, leading zeros and a newline are accepted here, unlike in remove_own_pid_file.
    write_file(data / "launcher.pid", fmt::format("+00{}\n", launcher.pid()));
    FakeWatcher watcher(data);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ask_running_instance(data, 3s)) << name;
    // The answer must come well before the 3s timeout, since the watcher deletes the request
    // within one poll.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(fs::exists(data / "launcher.focus"));
    // The request written into launcher.focus holds the running launcher's id.
    EXPECT_EQ(watcher.seen(), std::to_string(launcher.pid()));  // the id in plain decimal
  }
}

TEST(AskRunningInstance, SilentLauncherTimesOutRemovesTheRequestAndLogs) {
  TempDir tmp;
  RunningProcess launcher(sleep_named(tmp.path(), "Quellmoor"));
  ASSERT_GT(launcher.pid(), 0);
  write_file(tmp.path() / "launcher.pid", std::to_string(launcher.pid()));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ask_running_instance(tmp.path(), 1s));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound of 900ms for a 1s timeout leaves slack for clock rounding while still showing
  // that the call waited.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 2s);
  EXPECT_FALSE(fs::exists(tmp.path() / "launcher.focus"));
  // The log line must name the silent launcher's id and the timeout in seconds, and end with a
  // newline.
  EXPECT_NE(read_file(tmp.path() / "launcher.log")
                .find(fmt::format(" launcher.pid {} did not answer within 1s: starting a new window\n",
                                  launcher.pid())),
            std::string::npos)
      << read_file(tmp.path() / "launcher.log");
}

}  // namespace
}  // namespace qlm
