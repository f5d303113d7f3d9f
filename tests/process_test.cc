/*
 * Tests ChildProcess, OutputFile and the process queries by starting the process_probe test
 * program, which runs its arguments as commands and prints what it sees. run_probe sends the
 * child's output into a fresh log file, waits for the child to end, then reads the file back.
 * eventually polls for states the system reaches on its own, such as a child becoming a zombie.
 * Expected texts are exact: start failures give the system's message with "(os error N)", and a
 * child killed by signal N ends with code 128+N.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/support/temp_dir.h"

namespace qlm::platform {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;

// The probe is built into the build folder's test-programs folder, beside this test.
std::filesystem::path probe() { return test::binary_dir() / "test-programs" / "process_probe"; }

// Runs the probe with `arguments` to its end and gives everything it wrote.
std::string run_probe(std::vector<std::string> arguments, ProcessSpec spec = {}) {
  TempDir dir;
  auto out = OutputFile::create(dir.path() / "out.log");
  EXPECT_TRUE(out) << out.error();
  spec.program = probe();
  spec.arguments = std::move(arguments);
  // The spec keeps only a pointer, so out must stay alive in this frame until the wait below.
  spec.output = &*out;
  auto child = ChildProcess::start(spec);
  EXPECT_TRUE(child) << child.error();
  // With no child there is nothing to wait for; the empty text makes the caller's comparison fail
  // as well.
  if (!child) return "";
  auto code = child->wait();
  EXPECT_TRUE(code) << code.error();
  return read_file(dir.path() / "out.log");
}

// Waits until `done` holds or five seconds have passed.
template <class F>
bool eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline still counts a state reached during the final sleep.
  return done();
}

TEST(Process, PassesTheArgumentVectorAsItIsWithoutAShell) {
  // Each argument holds something a shell would split, expand, quote or glob; seeing it unchanged
  // shows that no shell ran.
  std::vector<std::string> arguments = {"args", "two words", "", "$HOME", "a;b|c", "\"q\"", "*"};
  // The probe prints argv[0] too, which is the program path exactly as the spec gave it.
  std::string expected = "[" + probe().string() + "]\n";
  for (const auto& a : arguments) expected += "[" + a + "]\n";
  EXPECT_EQ(run_probe(arguments), expected);
}

TEST(Process, ChildGetsNullInputOnlyTheStandardStreamsAndTheGivenFolder) {
  TempDir work;
  // A descriptor this process leaves inheritable must still not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ProcessSpec spec;
  spec.working_dir = work.path();
  // The "stdin" command printing 0 shows that input is at its end at once, as from /dev/null.
  // "none" shows that nothing above descriptor 2 reached the child: neither leaked nor the log
  // file's own descriptor.
  std::string out = run_probe({"stdin", "fds", "cwd"}, spec);
  ::close(leaked);
  // The temporary folder's path may pass through a symlink, while getcwd in the child reports the
  // resolved path.
  EXPECT_EQ(out, "0\nnone\n" + std::filesystem::canonical(work.path()).string() + "\n");
}

TEST(Process, ARelativeProgramIsTakenFromTheCallersFolderNotTheChilds) {
  TempDir work;
  // The caller sits in the build folder and names the program relative to it; the child starts
  // in another folder, where that relative path names nothing.
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  // This changes the working folder of the whole test process; it is set back once the child's
  // scope has ended.
  ASSERT_EQ(::chdir(test::binary_dir().c_str()), 0);
  std::string out;
  {
    TempDir dir;
    auto log = OutputFile::create(dir.path() / "out.log");
    ASSERT_TRUE(log) << log.error();
    ProcessSpec spec{.program = std::filesystem::path("test-programs") / "process_probe",
                     .arguments = {"cwd"},
                     .working_dir = work.path(),
                     .output = &*log};
    auto child = ChildProcess::start(spec);
    // The wait comes before the log is read, so the child has finished writing.
    if (child) (void)child->wait();
    EXPECT_TRUE(child) << child.error();
    out = read_file(dir.path() / "out.log");
  }
  ASSERT_EQ(::chdir(before), 0);
  EXPECT_EQ(out, std::filesystem::canonical(work.path()).string() + "\n");
}

TEST(Process, NewProcessGroupOnlyWhenAsked) {
  ProcessSpec spec;
  EXPECT_EQ(run_probe({"group"}, spec), "member\n");
  spec.new_process_group = true;
  EXPECT_EQ(run_probe({"group"}, spec), "leader\n");
}

TEST(Process, OutputAndErrorShareOneFileAfterItsHeader) {
  TempDir dir;
  auto log = dir.path() / "client.log";
  // create truncates, so this stale line must not show up in the result.
  test::write_file(log, "stale content from an earlier start\n");
  auto out = OutputFile::create(log);
  ASSERT_TRUE(out) << out.error();
  // The header is written through the same OutputFile, and the child's output follows it in the
  // file.
  ASSERT_TRUE(out->write("[header]\n"));
  ProcessSpec spec{.program = probe(), .arguments = {"out", "one", "err", "two", "out", "three"}};
  spec.output = &*out;
  auto child = ChildProcess::start(spec);
  ASSERT_TRUE(child) << child.error();
  // value_or(99) turns a failed wait into a mismatch instead of a crash.
  ASSERT_EQ(child->wait().value_or(99), 0u);
  // Both streams go to the one file in the order written, because the probe flushes after each
  // write.
  EXPECT_EQ(read_file(log), "[header]\none\ntwo\nthree\n");
}

TEST(Process, AppendKeepsWhatTheFileHeld) {
  TempDir dir;
  auto log = dir.path() / "append.log";
  test::write_file(log, "before\n");
  auto out = OutputFile::append(log);
  ASSERT_TRUE(out) << out.error();
  ProcessSpec spec{.program = probe(), .arguments = {"out", "after"}, .output = &*out};
  auto child = ChildProcess::start(spec);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(read_file(log), "before\nafter\n");
}

TEST(Process, OutputFileThatCannotBeCreatedNamesItsPath) {
  TempDir dir;
  auto out = OutputFile::create(dir.path() / "missing" / "x.log");
  ASSERT_FALSE(out);
  // The error gives the path, then the system's message and its errno.
  EXPECT_EQ(out.error(), (dir.path() / "missing" / "x.log").string() +
                             ": No such file or directory (os error 2)");
}

TEST(Process, StartFailuresGiveTheSystemsErrorText) {
  TempDir dir;
  // The script header makes the file a valid program, but without execute permission it gives
  // errno 13.
  test::write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  struct Case {
    ProcessSpec spec;
    std::string error;
  } cases[] = {
      {{.program = dir.path() / "missing"}, "No such file or directory (os error 2)"},
      {{.program = dir.path() / "not-executable"}, "Permission denied (os error 13)"},
      {{.program = probe(), .working_dir = dir.path() / "gone"}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::start(c.spec);
    ASSERT_FALSE(child) << c.spec.program;
    EXPECT_EQ(child.error(), c.error) << c.spec.program;
  }
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> arguments;
    ExitCode code;
  } cases[] = {
      {{"exit", "0"}, 0}, {{"exit", "1"}, 1}, {{"exit", "255"}, 255},
      {{"signal", "9"}, 137}, {{"signal", "15"}, 143}, {{"signal", "6"}, 134},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::start({.program = probe(), .arguments = c.arguments});
    ASSERT_TRUE(child) << child.error();
    auto code = child->wait();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, c.code) << c.arguments[0] << " " << c.arguments[1];
    // Asking again gives the same answer without touching the system.
    EXPECT_EQ(child->try_wait().value_or(std::nullopt), c.code);
  }
}

TEST(Process, TryWaitWaitForAndTerminate) {
  auto child = ChildProcess::start({.program = probe(), .arguments = {"sleep", "30000"}});
  ASSERT_TRUE(child) << child.error();
  auto now = child->try_wait();
  ASSERT_TRUE(now) << now.error();
  EXPECT_FALSE(*now);
  auto begin = std::chrono::steady_clock::now();
  // A child still running after the full wait gives an empty optional, not an error.
  auto later = child->wait_for(150ms);
  ASSERT_TRUE(later) << later.error();
  EXPECT_FALSE(*later);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
  EXPECT_TRUE(process_is_running(child->id()));
  // The 137 shows that terminate ends the child with signal 9.
  ASSERT_TRUE(child->terminate());
  EXPECT_EQ(child->wait().value_or(0), 137u);
  EXPECT_TRUE(child->terminate());  // already ended: nothing to do
  EXPECT_FALSE(process_is_running(child->id()));
}

TEST(Process, WaitForGivesTheCodeOfAChildThatEnds) {
  auto child = ChildProcess::start({.program = probe(), .arguments = {"sleep", "50", "exit", "7"}});
  ASSERT_TRUE(child) << child.error();
  auto code = child->wait_for(10s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, std::optional<ExitCode>(7));
}

TEST(Process, AChildThatEndedButIsNotReapedDoesNotCountAsRunning) {
  auto child = ChildProcess::start({.program = probe(), .arguments = {"exit", "0"}});
  ASSERT_TRUE(child) << child.error();
  ProcessId pid = child->id();
  // It stays a zombie until reaped; the zombie still has its /proc entry.
  EXPECT_TRUE(eventually([&] { return !process_is_running(pid); }));
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_EQ(child->wait().value_or(99), 0u);
}

TEST(Process, IsRunningForAnyProcess) {
  EXPECT_TRUE(process_is_running(current_process_id()));
  EXPECT_TRUE(process_is_running(1));  // init: possibly another user's
  EXPECT_FALSE(process_is_running(0));
  // Read as a signed pid_t, 0xFFFFFFFF is -1; like 0, it names a group of processes in the
  // system's calls rather than one process. 0x7FFFFFFF lies above any id the kernel hands out.
  EXPECT_FALSE(process_is_running(0xFFFFFFFFu));
  EXPECT_FALSE(process_is_running(0x7FFFFFFFu));
}

TEST(Process, ImagePathOfAProcess) {
  auto child = ChildProcess::start({.program = probe(), .arguments = {"sleep", "30000"}});
  ASSERT_TRUE(child) << child.error();
  auto path = process_image_path(child->id());
  ASSERT_TRUE(path) << path.error();
  // The image path is the resolved file, so the expected path is made canonical too.
  EXPECT_EQ(*path, std::filesystem::canonical(probe()));
  ASSERT_TRUE(child->terminate());
  ASSERT_TRUE(child->wait());
  // Once the child is reaped its id names no process, so no path is given.
  EXPECT_FALSE(process_image_path(child->id()));
  EXPECT_EQ(process_image_path(current_process_id()).value(), current_exe_path().value());
  EXPECT_EQ(current_process_id(), static_cast<ProcessId>(::getpid()));
}

TEST(Process, AChildLetGoKeepsRunningAndIsReapedWhenItEnds) {
  ProcessId pid = 0;
  {
    auto child = ChildProcess::start({.program = probe(), .arguments = {"sleep", "300"}});
    ASSERT_TRUE(child) << child.error();
    pid = child->id();
  }  // dropped without waiting
  // Dropping a ChildProcess neither kills the child nor waits for it.
  EXPECT_TRUE(process_is_running(pid));
  // Once it ends, the background reaper collects it: its /proc entry goes away entirely.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

TEST(Process, MovedChildKeepsTheHandle) {
  auto child = ChildProcess::start({.program = probe(), .arguments = {"exit", "3"}});
  ASSERT_TRUE(child) << child.error();
  ChildProcess moved = std::move(*child);
  EXPECT_EQ(moved.wait().value_or(0), 3u);
  // After the move only `moved` owns the child, so a wait on the old object fails.
  EXPECT_FALSE(child->wait());  // the moved-from object holds nothing
}

// A launcher that replaced itself runs from a file whose name another file has taken (or that
// was removed): the kernel marks the name " (deleted)", but the image path stays the one it was
// started from. A file really named so keeps its whole name.
TEST(Process, TheImagePathOutlivesTheReplacementOfItsFile) {
  TempDir dir;
  // The second name really ends in " (deleted)" and must come back whole, not cut short.
  for (const std::string name : {"Quellmoor", "Quellmoor (deleted)"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path copy = dir.path() / name;
    std::filesystem::copy_file(probe(), copy);
    auto child = ChildProcess::start({.program = copy, .arguments = {"sleep", "30000"}});
    ASSERT_TRUE(child) << child.error();
    auto before = process_image_path(child->id());
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(*before, copy);
    if (name == "Quellmoor") {
      // As the swap does: a second name keeps the file, another file takes its name.
      std::filesystem::create_hard_link(copy, dir.path() / "Quellmoor.old");
      test::write_file(dir.path() / "replacement", "new launcher");
      // The hard link keeps the running file alive while the rename puts another file under its
      // name.
      std::filesystem::rename(dir.path() / "replacement", copy);
    }
    auto after = process_image_path(child->id());
    ASSERT_TRUE(after) << after.error();
    // The path is still the one the child was started from, not Quellmoor.old and not a name with
    // the kernel's mark.
    EXPECT_EQ(*after, copy);
    (void)child->terminate();
    (void)child->wait();
  }
}

}  // namespace
}  // namespace qlm::platform
