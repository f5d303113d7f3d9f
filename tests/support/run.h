// Runs a program as a user would (no shell), with a chosen environment, and collects what it
// printed and its exit code. For tests only.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qlm::test {

struct RunResult {
  int exit_code = -1;       // 0..255; 128 + signal when a signal ended it
  std::string out;          // standard output
  std::string err;          // standard error
  [[nodiscard]] std::vector<std::string> out_lines() const;
};

// What a program gets as its standard output or standard error.
enum class Stream {
  Captured,    // a pipe that is read into RunResult
  Closed,      // no open descriptor at all
  Full,        // the full device: every write fails with ENOSPC
  ReaderGone,  // a pipe whose reading end is closed: a write fails with EPIPE or raises SIGPIPE
};

struct RunOptions {
  // Variables to set (a value) or remove (nothing) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  std::chrono::seconds timeout{120};  // the program is killed after this
  Stream out = Stream::Captured;
  Stream err = Stream::Captured;
};

// Runs `argv[0]` (a path) with the arguments; standard input is the null device. The program
// starts with every signal at its default disposition, as from a shell.
[[nodiscard]] RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace qlm::test
