/*
 * Starts a program with fork and execve and connects its standard output and error to pipes or to
 * chosen failure cases. It then reads both pipes with poll until they close, the deadline passes,
 * or a short drain after the program's end runs out. The environment is this process's own, with
 * RunOptions::env applied, and the wait status becomes a shell-like exit code.
 */
#include "tests/support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qlm::test {

// Splits on '\n' with getline: "a\nb\n" gives {"a", "b"} with no empty last element, while
// "a\n\nb" keeps the empty middle line.
std::vector<std::string> RunResult::out_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

// A map is used, so a later duplicate in environ replaces an earlier one, entries without '=' are
// dropped, and the result is sorted by name.
std::vector<std::string> build_environment(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) vars[name] = *value; else vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  std::vector<std::string> env = build_environment(options);
  std::vector<char*> argv_c, env_c;
  for (const auto& a : argv) argv_c.push_back(const_cast<char*>(a.c_str()));
  argv_c.push_back(nullptr);
  for (const auto& e : env) env_c.push_back(const_cast<char*>(e.c_str()));
  env_c.push_back(nullptr);

  int out_pipe[2], err_pipe[2], gone_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the program; the ends handed to it survive,
  // because dup2 clears that flag on the copy.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(gone_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  ::close(gone_pipe[0]);  // the reader is gone before the program starts
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // the test process may ignore it; a shell's child does not
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    auto give = [&](int fd, Stream stream, int captured) {
      switch (stream) {
        case Stream::Captured: ::dup2(captured, fd); break;
        case Stream::Closed: ::close(fd); break;
        case Stream::Full: ::dup2(::open("/dev/full", O_WRONLY | O_CLOEXEC), fd); break;
        case Stream::ReaderGone: ::dup2(gone_pipe[1], fd); break;
      }
    };
    give(1, options.out, out_pipe[1]);
    give(2, options.err, err_pipe[1]);
    // The exit code reports a failed chdir as 126 and a failed execve as 127.
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
    ::execve(argv_c[0], argv_c.data(), env_c.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(gone_pipe[1]);
  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // open_count falls as each pipe reaches end-of-file. That only happens once every holder of a
  // write end has closed it, which is why the parent closed its own above.
  int open_count = 2;
  bool killed = false;
  bool exited = false;
  int status = 0;
  std::chrono::steady_clock::time_point drain_until;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the program is killed once; reading goes on, so output written before the
    // kill is kept.
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // A process it started (a game, an installed launcher) may hold the pipes open after it
    // has ended: read what is left for a moment after its end (or the kill), then stop.
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      drain_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    }
    // If a killed program is still not reaped 2 s after the deadline, reading stops; the blocking
    // waitpid below then collects it.
    if (killed && !exited && left < -std::chrono::milliseconds(2000)) break;
    if (exited && std::chrono::steady_clock::now() > drain_until) break;
    // Each wait lasts at most 1 s, or less when the deadline is nearer, so the deadline and the
    // program's end are checked at least once a second; after the kill, left is negative, hence
    // the fixed 1000.
    int rc = ::poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<long>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // poll ignores descriptors set to -1. POLLHUP and POLLERR are handled like input, so the
      // read sees end-of-file (0) or an error (-1), and either one closes that pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Grandchildren (a started game) may keep the pipes open; stop reading at the deadline.
  for (auto& f : fds) if (f.fd >= 0) ::close(f.fd);
  // Blocks only when the loop did not reap the program, for example when both pipes closed before
  // its end was seen.
  if (!exited) ::waitpid(pid, &status, 0);
  // A SIGKILL (9) gives 137; a status that is neither an exit nor a signal leaves -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

}  // namespace qlm::test
