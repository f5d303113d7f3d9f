// A stand-in for a newly installed launcher, started by the self-update tests through the real
// hand-over command line:
//   fake_launcher --after-update OLD --parent-pid PID --data-dir DIR --mode MODE [--built-in V]
// It writes the start confirmation "launcher-ok-{V}" into DIR the way the real launcher does
// ("{pid} {V}"), or misbehaves as MODE says:
//   confirm        confirm, then stay up to 5 s (while the old process is still there)
//   confirm-exit   confirm and end at once with code 0
//   newline        confirm with a line end after the text
//   blanks         confirm with blanks before the text
//   exit1          end at once with code 1
//   silent         never confirm; sleep 60 s
//   other-pid      confirm naming another process id
//   lock-confirm   take the data folder's change lock (DIR/data.lock) first, then confirm
// It also records what it was given in DIR/"handover.txt": "pid {its id}", one argument per
// line, then "stdin-null yes|no".
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

bool stdin_is_null_device() {
  struct stat in {};
  struct stat null {};
  return ::fstat(STDIN_FILENO, &in) == 0 && ::stat("/dev/null", &null) == 0 &&
         S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
}

void write_text(const std::string& path, const std::string& text) {
  std::string temp = path + ".tmp";
  if (std::FILE* f = std::fopen(temp.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(temp.c_str(), path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = option(argc, argv, "--data-dir", ".");
  std::string mode = option(argc, argv, "--mode", "confirm");
  std::string version = option(argc, argv, "--built-in", "0.1.0");
  long parent = std::atol(option(argc, argv, "--parent-pid", "0").c_str());

  std::string record = "pid " + std::to_string(static_cast<long>(::getpid())) + "\n";
  for (int i = 0; i < argc; ++i) record += std::string(argv[i]) + "\n";
  record += stdin_is_null_device() ? "stdin-null yes\n" : "stdin-null no\n";
  write_text(dir + "/handover.txt", record);

  if (mode == "exit1") return 1;
  if (mode == "silent") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  int lock_fd = -1;
  if (mode == "lock-confirm") {
    lock_fd = ::open((dir + "/data.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0) return 3;
  }
  long pid = static_cast<long>(::getpid());
  if (mode == "other-pid") pid += 100000;
  std::string text = std::to_string(pid) + " " + version;
  if (mode == "newline") text += "\n";
  if (mode == "blanks") text = "  " + text;
  write_text(dir + "/launcher-ok-" + version, text);
  if (mode == "confirm-exit") return 0;

  // Like the real launcher, run on for a while; end early once the old process has gone.
  for (int i = 0; i < 50 && (parent <= 0 || ::kill(static_cast<pid_t>(parent), 0) == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
