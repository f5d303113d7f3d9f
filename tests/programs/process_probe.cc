// A small program that the process tests start: it runs its arguments as a list of commands,
// in order, and reports what it sees of its own process on standard output.
//   exit N       end with code N
//   signal N     raise signal N
//   sleep MS     sleep MS milliseconds
//   out TEXT     write TEXT and a line end to standard output (err: to standard error)
//   args         print every argument, one per line, each between brackets
//   cwd          print the working folder
//   stdin        print how many bytes standard input holds
//   group        print "leader" when the process leads its own process group, else "member"
//   fds          print the open descriptors above 2, or "none"
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string command = argv[i];
    std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (command == "exit") return std::atoi(value.c_str());
    if (command == "signal") {
      std::fflush(stdout);
      ::raise(std::atoi(value.c_str()));
      ++i;
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value.c_str())));
      ++i;
    } else if (command == "out" || command == "err") {
      std::FILE* stream = command == "out" ? stdout : stderr;
      std::fprintf(stream, "%s\n", value.c_str());
      std::fflush(stream);
      ++i;
    } else if (command == "args") {
      for (int j = 0; j < argc; ++j) std::printf("[%s]\n", argv[j]);
    } else if (command == "cwd") {
      char buffer[4096];
      std::printf("%s\n", ::getcwd(buffer, sizeof buffer) ? buffer : "?");
    } else if (command == "stdin") {
      char buffer[256];
      long total = 0;
      ssize_t n;
      while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) total += n;
      std::printf("%ld\n", n < 0 ? -1L : total);
    } else if (command == "group") {
      std::printf("%s\n", ::getpgid(0) == ::getpid() ? "leader" : "member");
    } else if (command == "fds") {
      std::string list;
      if (DIR* dir = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
          int fd = std::atoi(entry->d_name);
          if (entry->d_name[0] == '.' || fd <= 2 || fd == own) continue;
          if (!list.empty()) list += ' ';
          list += entry->d_name;
        }
        ::closedir(dir);
      }
      std::printf("%s\n", list.empty() ? "none" : list.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
