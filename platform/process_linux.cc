/*
 * Implements the process facilities on Linux with posix_spawn, waitpid, kill and /proc.
 * ChildProcess::start builds spawn file actions and attributes inside scope-bound wrappers, spawns
 * the program, and returns an object that owns the child. try_wait, wait_for and wait reap the
 * child once and cache its exit code, after which owned_ is false. Release, the destructor and
 * move assignment hand an unreaped child to a detached thread that waits for it. OutputFile holds
 * a close-on-exec descriptor, which start duplicates onto the child's standard output and error.
 */
#include "platform/process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/error.h"

// Passed to posix_spawn so that the child gets this process's environment as it is at the moment
// of the start.
extern char** environ;

namespace qlm::platform {
namespace {

// Closes a POSIX spawn object when the scope ends.
struct SpawnActions {
  posix_spawn_file_actions_t value;
  SpawnActions() { posix_spawn_file_actions_init(&value); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// Destroys the spawn attributes when the scope ends, as SpawnActions does for file actions.
struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Example: a child killed by SIGKILL (9) gives 128 + 9 = 137. 255 covers any other status, which
// these blocking or WNOHANG waits are not asked to report.
ExitCode decode_wait_status(int status) {
  if (WIFEXITED(status)) return static_cast<ExitCode>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<ExitCode>(WTERMSIG(status));
  return 255u;
}

// Waits for a child that nobody holds any more, so that it does not stay a zombie.
void reap_in_background(pid_t pid) {
  // std::thread throws std::system_error when it cannot create a thread. The detached thread
  // blocks in waitpid and retries only when a signal interrupts it.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be made: the child stays a zombie until this process ends.
  }
}

}  // namespace

// ---- OutputFile ----

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The descriptor that is already held is closed before the other's is taken, so it is not leaked.
// The other object is left at -1, so its destructor closes nothing.
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of every child. Only the copies that dup2 makes in start
  // reach a child, because dup2 does not carry the close-on-exec flag.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("{}: {}", path.string(), last_error_text()));
  return OutputFile(fd);
}

Result<OutputFile> OutputFile::append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("{}: {}", path.string(), last_error_text()));
  return OutputFile(fd);
}

Status OutputFile::write(std::string_view text) {
  if (fd_ < 0) return fail(system_error_text(EBADF));
  // A write may store only part of the text, so the loop advances past what was written and
  // retries after an interrupting signal.
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error_text());
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// ---- ChildProcess ----

Result<ChildProcess> ChildProcess::start(const ProcessSpec& spec) {
  SpawnActions actions;
  // Standard input is always the null device, opened read-only inside the child.
  int rc = posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && spec.output != nullptr) {
    // A moved-from OutputFile has no descriptor left, so it is refused before anything starts.
    if (spec.output->fd_ < 0) return fail(system_error_text(EBADF));
    rc = posix_spawn_file_actions_adddup2(&actions.value, spec.output->fd_, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.value, spec.output->fd_, STDERR_FILENO);
  }
  if (rc == 0 && spec.working_dir) {
    rc = posix_spawn_file_actions_addchdir_np(&actions.value, spec.working_dir->c_str());
  }
  // Nothing but the three standard streams reaches the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);
  if (rc != 0) return fail(system_error_text(rc));

  SpawnAttributes attributes;
  // The empty mask and the reset of all signals to their default dispositions undo what this
  // process set, for example the SIGPIPE ignore that prepare_standard_streams sets.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setflags(&attributes.value, flags);
  // A group id of 0 makes the child's own id its group; it takes effect only when
  // POSIX_SPAWN_SETPGROUP is among the flags.
  posix_spawnattr_setpgroup(&attributes.value, 0);
  posix_spawnattr_setsigmask(&attributes.value, &no_signals);
  posix_spawnattr_setsigdefault(&attributes.value, &all_signals);

  // The program path is the caller's: a relative one is resolved against this process's working
  // folder before the child changes into its own.
  std::string program = spec.program.string();
  // The child changes folder before exec, so a relative program would be looked up from
  // working_dir. Making it absolute here keeps it relative to this process's folder.
  if (spec.working_dir && !spec.program.empty() && spec.program.is_relative()) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(spec.program, ec);
    if (ec) return fail(system_error_text(ec.value()));
    program = absolute.string();
  }
  std::vector<char*> argv;
  argv.reserve(spec.arguments.size() + 2);
  argv.push_back(program.data());
  // The arguments are copied because argv needs non-const char pointers; the copies must live
  // until posix_spawn returns.
  std::vector<std::string> arguments = spec.arguments;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno.
  rc = ::posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(), environ);
  if (rc != 0) return fail(system_error_text(rc));
  ChildProcess child(static_cast<ProcessId>(pid));
  child.owned_ = true;
  return child;
}

// Clearing the other's owned_ leaves exactly one object responsible for reaping the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), owned_(std::exchange(other.owned_, false)), exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is let go and reaped in the background before the other's child is
    // taken over.
    release();
    pid_ = other.pid_;
    owned_ = std::exchange(other.owned_, false);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

Result<std::optional<ExitCode>> ChildProcess::try_wait() {
  // Once reaped, the cached code is returned on every later call, because the id can no longer be
  // waited for.
  if (exit_code_) return exit_code_;
  // A released or moved-from object no longer owns the child, so it reports ECHILD.
  if (!owned_) return fail(system_error_text(ECHILD));
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(last_error_text());
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (rc == 0) return std::optional<ExitCode>();
  exit_code_ = decode_wait_status(status);
  owned_ = false;
  return exit_code_;
}

Result<std::optional<ExitCode>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto code = try_wait();
    // This returns on an error or an exit code. Pauses grow 1, 2, 4, 8, 16, then 20 ms each, and
    // are cut short at the deadline.
    if (!code || *code) return code;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitCode>();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Result<ExitCode> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (!owned_) return fail(system_error_text(ECHILD));
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(last_error_text());
  exit_code_ = decode_wait_status(status);
  owned_ = false;
  return *exit_code_;
}

Status ChildProcess::terminate() {
  // A child that has already been reaped counts as ended, so there is nothing to kill.
  if (exit_code_) return {};
  if (!owned_) return fail(system_error_text(ECHILD));
  // The child is not reaped yet, so its id cannot have been reused.
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) return fail(last_error_text());
  return {};
}

void ChildProcess::release() {
  if (!owned_) return;
  owned_ = false;
  reap_in_background(static_cast<pid_t>(pid_));
}

// ---- any process ----

void stop_current_process() { (void)::raise(SIGSTOP); }

bool process_is_running(ProcessId pid) {
  if (pid == 0 || pid > static_cast<ProcessId>(INT_MAX)) return false;
  // EPERM still proves that the process exists; it only belongs to another user.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A process that has ended but is not yet reaped still answers kill(); its state says more.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

Result<std::filesystem::path> process_image_path(ProcessId pid) {
  std::string link = fmt::format("/proc/{}/exe", pid);
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return fail(last_error_text());
  // A result that fills the whole buffer may be truncated, so it is refused.
  if (static_cast<size_t>(n) == buffer.size()) return fail(system_error_text(ENAMETOOLONG));
  buffer.resize(static_cast<size_t>(n));
  // Once the image's name is taken by another file (a launcher that replaced itself) or
  // removed, the kernel marks the name it was started from with " (deleted)". That is still
  // the path it runs from; a file really named so is the image itself.
  constexpr std::string_view kDeletedMark = " (deleted)";
  if (buffer.ends_with(kDeletedMark)) {
    struct stat image {}, named {};
    // Stat on the /proc link reaches the running image itself. The mark is cut when the name is
    // missing or names another file. When the name leads to the same device and inode, the name
    // really ends that way and is kept.
    if (::stat(link.c_str(), &image) == 0 &&
        (::stat(buffer.c_str(), &named) != 0 || named.st_dev != image.st_dev || named.st_ino != image.st_ino)) {
      buffer.resize(buffer.size() - kDeletedMark.size());
    }
  }
  return std::filesystem::path(buffer);
}

ProcessId current_process_id() { return static_cast<ProcessId>(::getpid()); }

void kill_current_process() {
  // SIGKILL cannot be caught. The loop keeps the [[noreturn]] promise if kill returns before the
  // signal is delivered.
  for (;;) ::kill(::getpid(), SIGKILL);
}

void prepare_standard_streams() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // F_GETFD fails with EBADF only when the number is closed. Open numbers are skipped.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, as every lower one is open by now.
    int opened = ::open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    // A descriptor that did not land on the wanted number is closed rather than kept.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace qlm::platform
