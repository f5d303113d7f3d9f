#include "platform/shell.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace qlm::platform {
namespace {

constexpr const char* kOpener = "xdg-open";

// Owns a posix_spawn file-actions list.
class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  // Standard input, output and error on the null device; no other descriptor of ours inherited.
  int quiet() {
    if (!ok_) return ENOMEM;
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return rc;
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, 1, 2)) return rc;
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Collects the child's exit status on a thread of its own, so it never stays a zombie.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is collected when this process ends.
  }
}

// Starts the opener with one argument; 0 or the error number of the failed start.
int start_opener(const std::string& argument) {
  SpawnActions actions;
  if (int rc = actions.quiet()) return rc;
  std::string program = kOpener;
  char* argv[] = {program.data(), const_cast<char*>(argument.c_str()), nullptr};
  // The opener starts with every signal at its default (this process ignores SIGPIPE).
  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawnattr_init(&attributes)) return rc;
  sigset_t all_signals;
  sigfillset(&all_signals);
  ::posix_spawnattr_setsigdefault(&attributes, &all_signals);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, kOpener, actions.get(), &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return rc;
  reap_in_background(pid);
  return 0;
}

}  // namespace

std::expected<void, int> open_link(std::string_view link) {
  if (int rc = start_opener(std::string(link))) return std::unexpected(rc);
  return {};
}

void open_path_in_file_manager(const std::filesystem::path& path) noexcept {
  try {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    (void)start_opener((ec ? path : absolute).string());
  } catch (...) {
    // Every error is ignored.
  }
}

}  // namespace qlm::platform
