// Processes: starting a program with an argument vector (never through a shell), watching and
// ending a started child, and looking at any other process by its id.
//
// A started child is owned by one `ChildProcess`. Dropping it without having waited lets the
// child go: it keeps running, is never stopped, and is reaped by a detached background thread
// of this process once it ends, so a long-running launcher collects no zombies. (A
// double-fork would avoid the thread but loses the handle that the early-exit watch needs.)
//
// Exit codes are 0 to 255; a child ended by a signal reads as 128 + the signal number.
// Every error is the system's error text alone; callers wrap it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_launcher/result.h"

namespace qlm::platform {

using ProcessId = std::uint32_t;
using ExitCode = std::uint32_t;

// A file opened for writing that a child gets as its standard output and standard error (one
// open file, so both streams share one position). Closed when the object goes away; a child
// that was given it keeps its own copy.
class OutputFile {
 public:
  // Creates the file or empties it. Error: "{path}: {system's error text}".
  [[nodiscard]] static Result<OutputFile> create(const std::filesystem::path& path);
  // Opens the file for appending, creating it when missing. Error as for create.
  [[nodiscard]] static Result<OutputFile> append(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `text` at the current position; the system's error text on failure.
  [[nodiscard]] Status write(std::string_view text);

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  friend class ChildProcess;
};

// What to start. Standard input is always the null device; the environment is this process's.
struct ProcessSpec {
  std::filesystem::path program;       // run as given (no search of PATH); also argv[0]. A
                                       // relative path is taken from this process's working
                                       // folder, whatever `working_dir` says
  std::vector<std::string> arguments;  // after argv[0], passed as they are
  std::optional<std::filesystem::path> working_dir;  // nothing: this process's working folder
  const OutputFile* output = nullptr;  // standard output and error; nullptr: inherited
  bool new_process_group = false;      // true: the child leads a process group of its own
};

// A started child process. Move-only; see the header comment for what dropping it means.
class ChildProcess {
 public:
  // Starts the program. Error: the system's error text (a missing program, no execute
  // permission, a missing working folder all fail here, not in the child).
  [[nodiscard]] static Result<ChildProcess> start(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] ProcessId id() const { return pid_; }

  // Without waiting: nothing while the child runs, its exit code once it has ended.
  [[nodiscard]] Result<std::optional<ExitCode>> try_wait();
  // Waits up to `timeout`: nothing when the child still runs then, else its exit code.
  [[nodiscard]] Result<std::optional<ExitCode>> wait_for(std::chrono::milliseconds timeout);
  // Waits until the child has ended.
  [[nodiscard]] Result<ExitCode> wait();
  // Kills the child (SIGKILL; only the child, not its group). Success when it has already ended.
  [[nodiscard]] Status terminate();
  // Lets go of the child without waiting (what the destructor does); id() stays readable.
  void release();

 private:
  explicit ChildProcess(ProcessId pid) : pid_(pid) {}
  ProcessId pid_ = 0;
  bool owned_ = false;  // true while this object must reap the child
  std::optional<ExitCode> exit_code_;
};

// Whether a process with this id exists and has not ended (a zombie counts as ended). Any
// process counts, also one of another user.
[[nodiscard]] bool process_is_running(ProcessId pid);

// The full path of the executable that a process runs, also once that path names another file
// or none (a launcher that replaced itself); the system's error text on failure.
[[nodiscard]] Result<std::filesystem::path> process_image_path(ProcessId pid);

// This process's own id.
[[nodiscard]] ProcessId current_process_id();

// Makes the console streams that the process inherited safe to write for the rest of its life,
// whatever they are: SIGPIPE is ignored for the whole process, so a write to a pipe whose reader
// has gone fails with EPIPE instead of ending it (every child started here gets the default
// disposition back), and each of the three standard descriptors that is closed is opened on the
// null device, so that no file opened later takes its number and receives console lines.
// Called once, first thing in the process, before any other thread exists.
void prepare_standard_streams();

// Stops this process (a job-control stop, SIGSTOP) until another process continues it
// (SIGCONT); for the stop points of test builds.
void stop_current_process();

// Ends this process at once, as a kill by the system would: nothing is flushed, no handler,
// destructor or exit hook runs.
[[noreturn]] void kill_current_process();

}  // namespace qlm::platform
