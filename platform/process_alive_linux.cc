#include "platform/process_alive.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string_view>

#include <fmt/format.h>

namespace qlm::platform {
namespace {

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), or 0 when the file cannot be read.
char process_state(std::uint32_t pid) {
  std::string path = fmt::format("/proc/{}/stat", pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return 0;
  // "pid (comm) S ...": the command name may hold blanks and parentheses, so the state follows
  // the last ')'.
  std::string_view text(buffer, static_cast<std::size_t>(n));
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

}  // namespace

bool process_exists(std::uint32_t pid) {
  // kill() with 0 or a negative id would address a whole process group.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  char state = process_state(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

}  // namespace qlm::platform
