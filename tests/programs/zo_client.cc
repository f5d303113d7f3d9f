// A stand-in for the game client, for the tests and the demo. It prints one line with its
// arguments and one with its working folder, then behaves as it is told:
//   "exit:N"  ends at once with exit code N;
//   "run:S"   prints a line each second and ends with 0 after S seconds.
// The behaviour comes from the environment variable QLM_CLIENT_MODE, else from the first line of
// the file "zo_client.mode" beside the program, else it is "run:30".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace {

std::string mode_from_file(const char* argv0) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = argv0;
  std::ifstream in(self.parent_path() / "zo_client.mode");
  std::string line;
  if (in && std::getline(in, line)) return line;
  return "";
}

std::string chosen_mode(const char* argv0) {
  if (const char* env = std::getenv("QLM_CLIENT_MODE"); env != nullptr && *env != '\0') return env;
  std::string from_file = mode_from_file(argv0);
  return from_file.empty() ? "run:30" : from_file;
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += fmt::format(" [{}]", argv[i]);
  std::error_code ec;
  fmt::print("zo_client args:{}\n", args);
  fmt::print("zo_client cwd: {}\n", std::filesystem::current_path(ec).string());
  std::fflush(stdout);

  std::string mode = chosen_mode(argv[0]);
  if (mode.starts_with("exit:")) {
    fmt::print(stderr, "zo_client: ending at once with {}\n", mode.substr(5));
    return std::atoi(mode.c_str() + 5);
  }
  int seconds = mode.starts_with("run:") ? std::atoi(mode.c_str() + 4) : 30;
  fmt::print("zo_client: connected, playing for {} s (pid {})\n", seconds, ::getpid());
  std::fflush(stdout);
  for (int i = 1; i <= seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    fmt::print("zo_client: tick {}\n", i);
    std::fflush(stdout);
  }
  fmt::print("zo_client: game over\n");
  return 0;
}
