// The swap, hand-over, restore and clean-up of the launcher's self-update, run with real
// processes: the "new launcher" is tests/programs/fake_launcher, put in place as exe + ".new".
#include "zo_launcher/data_lock.h"
#include "zo_launcher/self_update.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

constexpr std::string_view kPrevious = "previous launcher";

fs::path program(std::string_view name) { return test::binary_dir() / "test-programs" / name; }

bool on_disk(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// A launcher folder with a "running" executable and a data folder.
class SelfUpdate : public ::testing::Test {
 protected:
  SelfUpdate() {
    fs::create_directories(data_);
    write_file(exe_, kPrevious);
    settings_.data_dir = data_;
    settings_.exe_path = exe_;
  }

  // Stages a copy of the fake launcher as exe + ".new".
  void stage_fake() {
    fs::copy_file(program("fake_launcher"), with_suffix(exe_, ".new"));
    fs::permissions(with_suffix(exe_, ".new"), fs::perms(0755));
  }

  // Swaps in the staged file and hands over to it, expecting confirmation of 0.2.0.
  Status swap(std::string_view mode, std::string_view built_in = "0.2.0",
              std::chrono::milliseconds timeout = 3s) {
    return swap_and_restart_launcher(
        settings_, exe_, "0.1.0", "0.2.0", timeout,
        {"--data-dir", data_.string(), "--mode", std::string(mode), "--built-in", std::string(built_in)});
  }

  // What the fake launcher recorded: its pid, its arguments, whether stdin was the null device.
  std::vector<std::string> handover() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(data_ / "handover.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  platform::ProcessId fake_pid() const {
    auto lines = handover();
    return lines.empty() ? 0 : static_cast<platform::ProcessId>(std::stoul(lines[0].substr(4)));
  }

  std::vector<std::string> confirmations() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("launcher-ok-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // After a failed hand-over whose restore worked: the previous launcher is back, the rejected
  // one is ".failed", and nothing else of the attempt remains.
  void expect_restored() const {
    EXPECT_EQ(read_file(exe_), kPrevious);
    EXPECT_EQ(read_file(with_suffix(exe_, ".failed")), read_file(program("fake_launcher")));
    EXPECT_FALSE(on_disk(with_suffix(exe_, ".old")));
    EXPECT_FALSE(on_disk(with_suffix(exe_, ".new")));
    EXPECT_FALSE(on_disk(data_ / "launcher-restore-pending"));
    EXPECT_TRUE(confirmations().empty());
  }

  test::TempDir root_;
  fs::path data_ = root_.path() / "data";
  fs::path exe_ = root_.path() / "app" / "Quellmoor";
  LauncherSettings settings_;
};

TEST(WithSuffix, AppendsToTheWholeName) {
  EXPECT_EQ(with_suffix("/a/Quellmoor.exe", ".new"), fs::path("/a/Quellmoor.exe.new"));
  EXPECT_EQ(with_suffix("/a/Quellmoor", ".new"), fs::path("/a/Quellmoor.new"));
  EXPECT_EQ(with_suffix(with_suffix("/a/Quellmoor", ".new"), ".staging"),
            fs::path("/a/Quellmoor.new.staging"));
}

TEST(ExitStatusText, DecimalOrHexWhenTheHighBitIsSet) {
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(137), "exit code: 137");
  EXPECT_EQ(exit_status_text(2147483647u), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text(3221225477u), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(0x80000000u), "exit code: 0x80000000");
}

TEST_F(SelfUpdate, ConfirmedHandOverLeavesTheNewLauncherRunningInPlace) {
  stage_fake();
  // Leftovers of earlier attempts: stale confirmations (files only) and an old copy.
  for (std::string name : {"launcher-ok-", "launcher-ok-0.2.0", "launcher-ok-0.0.9", "launcher-ok-\xff"}) {
    write_file(data_ / name, "1 0.2.0");
  }
  fs::create_directory(data_ / "launcher-ok-folder");
  write_file(data_ / "Launcher-ok-0.2.0", "kept: other case");
  write_file(with_suffix(exe_, ".old"), "older launcher");

  auto result = swap("confirm");
  ASSERT_TRUE(result) << result.error();

  EXPECT_EQ(read_file(exe_), read_file(program("fake_launcher")));
  EXPECT_EQ(read_file(with_suffix(exe_, ".old")), kPrevious);
  EXPECT_FALSE(on_disk(with_suffix(exe_, ".new")));
  EXPECT_EQ(confirmations(), (std::vector<std::string>{"launcher-ok-0.2.0", "launcher-ok-folder"}));
  EXPECT_TRUE(on_disk(data_ / "Launcher-ok-0.2.0"));
  platform::ProcessId pid = fake_pid();
  EXPECT_EQ(read_file(data_ / "launcher-ok-0.2.0"), fmt::format("{} 0.2.0", pid));
  EXPECT_EQ(handover(),
            (std::vector<std::string>{
                fmt::format("pid {}", pid), exe_.string(), "--after-update", "0.1.0", "--parent-pid",
                std::to_string(platform::current_process_id()), "--data-dir", data_.string(), "--mode",
                "confirm", "--built-in", "0.2.0", "stdin-null yes"}));
  // The new launcher keeps running after the hand-over; nobody waits for it.
  EXPECT_TRUE(process_is_running(pid));
}

TEST_F(SelfUpdate, ConfirmationFormsThatMatch) {
  // A line end after it, blanks before it, or a launcher that confirms and ends at once.
  for (std::string mode : {"newline", "blanks", "confirm-exit"}) {
    SCOPED_TRACE(mode);
    fs::remove(exe_);  // the previous round's new launcher may still run from it
    write_file(exe_, kPrevious);
    fs::remove(with_suffix(exe_, ".old"));
    stage_fake();
    auto result = swap(mode);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(with_suffix(exe_, ".old")), kPrevious);
  }
}

TEST_F(SelfUpdate, NewLauncherThatEndsAtOnceIsRolledBack) {
  stage_fake();
  auto result = swap("exit1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the new launcher ended at once (exit code: 1)");
  expect_restored();

  // The next ordinary start removes nothing and logs nothing.
  clean_old_launcher_copies(data_, exe_, std::nullopt);
  EXPECT_TRUE(on_disk(with_suffix(exe_, ".failed")));
  EXPECT_FALSE(on_disk(data_ / "launcher.log"));
}

TEST_F(SelfUpdate, ConfirmationThatDoesNotMatchRunsIntoTheTimeOut) {
  struct Case {
    std::string mode;
    std::string built_in;
  } cases[] = {
      {"silent", "0.2.0"},     // never confirms
      {"other-pid", "0.2.0"},  // names another process
      {"confirm", "0.3.0"},    // a build whose own version differs from the list's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.built_in);
    write_file(exe_, kPrevious);
    fs::remove(data_ / "handover.txt");
    stage_fake();
    auto begin = std::chrono::steady_clock::now();
    auto result = swap(c.mode, c.built_in, 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the new launcher did not confirm its start within 1s");
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
    // The new process was killed and reaped, and its confirmation (if any) removed.
    EXPECT_FALSE(process_is_running(fake_pid()));
    expect_restored();
  }
}

TEST_F(SelfUpdate, NewLauncherThatCannotStartIsRolledBack) {
  write_file(with_suffix(exe_, ".new"), "not a program");
  fs::permissions(with_suffix(exe_, ".new"), fs::perms(0755));
  auto result = swap("confirm");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "the new launcher did not start: " + platform::system_error_text(ENOEXEC));
  EXPECT_EQ(read_file(exe_), kPrevious);
  EXPECT_EQ(read_file(with_suffix(exe_, ".failed")), "not a program");
  EXPECT_FALSE(on_disk(with_suffix(exe_, ".old")));
  EXPECT_FALSE(on_disk(data_ / "launcher-restore-pending"));
}

TEST_F(SelfUpdate, FirstRenameFailingLeavesTheRunningLauncherAndNoNewFile) {
  stage_fake();
  // An ".old" that cannot be removed or replaced: a folder with something in it.
  write_file(with_suffix(exe_, ".old") / "x", "");
  auto result = swap("confirm");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "could not move the running launcher aside: " + platform::system_error_text(EEXIST));
  EXPECT_EQ(read_file(exe_), kPrevious);
  EXPECT_FALSE(on_disk(with_suffix(exe_, ".new")));
  EXPECT_FALSE(on_disk(data_ / "launcher-restore-pending"));
}

TEST_F(SelfUpdate, SecondRenameFailingPutsTheRunningLauncherBack) {
  auto result = swap("confirm");  // nothing staged
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "could not put the new launcher in place: " + platform::system_error_text(ENOENT));
  EXPECT_EQ(read_file(exe_), kPrevious);
  EXPECT_FALSE(on_disk(with_suffix(exe_, ".old")));
  EXPECT_FALSE(on_disk(data_ / "launcher-restore-pending"));
}

TEST_F(SelfUpdate, RestoreThatFailsIsFinishedByALaterStart) {
  stage_fake();
  // Something in the way of ".failed" that neither the removal nor the link can replace.
  write_file(with_suffix(exe_, ".failed") / "x", "");
  auto result = swap("exit1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the new launcher ended at once (exit code: 1); moving the failed "
                            "launcher aside: " + platform::system_error_text(EEXIST));
  EXPECT_TRUE(on_disk(data_ / "launcher-restore-pending"));
  EXPECT_EQ(read_file(with_suffix(exe_, ".old")), kPrevious);
  // The marker names the update it belongs to.
  auto record = parse_restore_marker(read_file(data_ / "launcher-restore-pending"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->writer, platform::current_process_id());
  EXPECT_EQ(record->version, "0.2.0");
  EXPECT_EQ(record->exe, exe_);
  EXPECT_EQ(record->kept, platform::file_identity(with_suffix(exe_, ".old")));
  // The installed path still holds a whole launcher: the rejected one.
  EXPECT_EQ(read_file(exe_), read_file(program("fake_launcher")));

  // Every ordinary start tries again; while it cannot, it keeps ".old" and says why.
  for (int start = 0; start < 2; ++start) clean_old_launcher_copies(data_, exe_, std::nullopt);
  EXPECT_EQ(read_file(with_suffix(exe_, ".old")), kPrevious);
  std::string log = read_file(data_ / "launcher.log");
  const std::string line =
      " keeping the previous launcher copy (.old): an earlier update could not be fully undone\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find(line, log.find(line) + 1), std::string::npos) << log;
  EXPECT_NE(log.find(" putting the previous launcher back: moving the failed launcher aside: "),
            std::string::npos) << log;

  // Once the obstacle is gone, the next start (the launcher now at the installed path) puts the
  // previous launcher back.
  fs::remove_all(with_suffix(exe_, ".failed"));
  clean_old_launcher_copies(data_, exe_, std::nullopt);
  expect_restored();
  EXPECT_NE(read_file(data_ / "launcher.log").find(
                " put the previous launcher back: its update was never confirmed\n"),
            std::string::npos);
}

TEST_F(SelfUpdate, RestoreWithoutAnOldCopyFailsAfterTenAttempts) {
  auto begin = std::chrono::steady_clock::now();
  auto result = restore_previous_launcher(data_, exe_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "restoring the launcher: " + platform::system_error_text(ENOENT));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_TRUE(on_disk(data_ / "launcher-restore-pending"));
  EXPECT_EQ(read_file(with_suffix(exe_, ".failed")), kPrevious);
}

TEST(RenameWithRetry, TenAttemptsAgainstATargetThatStaysUnusable) {
  test::TempDir dir;
  write_file(dir.path() / "from", "x");
  write_file(dir.path() / "to" / "inside", "");  // a folder with content: rename(2) refuses
  int attempts = 0;
  auto counting = [&](const fs::path& from, const fs::path& to) -> Status {
    ++attempts;
    std::error_code error;
    fs::rename(from, to, error);
    if (error) return fail(platform::system_error_text(error.value()));
    return {};
  };
  auto begin = std::chrono::steady_clock::now();
  auto result = rename_with_retry(dir.path() / "from", dir.path() / "to", counting);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), platform::system_error_text(EISDIR));
  EXPECT_EQ(attempts, 10);
  EXPECT_GE(elapsed, 2s);  // a pause after every failed attempt, the tenth too
  EXPECT_LT(elapsed, 4s);
}

TEST(RenameWithRetry, SucceedsOnceTheTargetIsFreed) {
  test::TempDir dir;
  write_file(dir.path() / "from", "new");
  write_file(dir.path() / "to" / "inside", "");
  int attempts = 0;
  auto freeing = [&](const fs::path& from, const fs::path& to) -> Status {
    if (++attempts == 3) fs::remove_all(to);
    std::error_code error;
    fs::rename(from, to, error);
    if (error) return fail(platform::system_error_text(error.value()));
    return {};
  };
  ASSERT_TRUE(rename_with_retry(dir.path() / "from", dir.path() / "to", freeing));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(read_file(dir.path() / "to"), "new");
  // The plain form replaces an existing file at once.
  write_file(dir.path() / "again", "newer");
  ASSERT_TRUE(rename_with_retry(dir.path() / "again", dir.path() / "to"));
  EXPECT_EQ(read_file(dir.path() / "to"), "newer");
}

TEST_F(SelfUpdate, ConfirmWritesPidAndVersionAndCreatesAMissingDataFolder) {
  settings_.data_dir = root_.path() / "fresh" / "profile" / "Quellmoor";
  ASSERT_TRUE(confirm_launcher_start(settings_, "0.1.0"));
  auto file = settings_.data_dir / "launcher-ok-0.1.0";
  EXPECT_EQ(read_file(file), fmt::format("{} 0.1.0", platform::current_process_id()));
  // An existing, longer file is truncated.
  write_file(file, std::string(100, 'x'));
  ASSERT_TRUE(confirm_launcher_start(settings_, "0.1.0"));
  EXPECT_EQ(read_file(file), fmt::format("{} 0.1.0", platform::current_process_id()));
}

TEST_F(SelfUpdate, ConfirmFailsWithTheSystemsErrorText) {
  write_file(root_.path() / "plain-file", "");
  settings_.data_dir = root_.path() / "plain-file" / "Quellmoor";
  auto result = confirm_launcher_start(settings_, "0.1.0");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), platform::system_error_text(ENOTDIR));
}

TEST_F(SelfUpdate, RemoveStartConfirmationsWithoutADataFolderDoesNothing) {
  settings_.data_dir = root_.path() / "missing";
  remove_start_confirmations(settings_);
  EXPECT_FALSE(on_disk(settings_.data_dir));
}

TEST_F(SelfUpdate, OrdinaryStartTidiesUpOrPutsThePreviousLauncherBack) {
  // exe holds "new" (the launcher that was swapped in); ".old" holds "old".
  struct Case {
    bool failed, marker, old;
    std::string exe_after;      // "new", or "old" when the previous launcher was put back
    bool old_kept, failed_after;
    std::string logged;         // the line logged, or empty
  } cases[] = {
      // No marker: ".old" goes unless ".failed" shows an update that was not fully undone.
      {false, false, true, "new", false, false, ""},
      {false, false, false, "new", false, false, ""},
      {true, false, true, "new", true, true, "keeping the previous launcher copy (.old)"},
      // A marker whose launcher has gone: the update was never confirmed, "old" comes back.
      {false, true, true, "old", false, true, "put the previous launcher back"},
      {true, true, true, "old", false, true, "put the previous launcher back"},
      // A marker without ".old": the restore had put it back already.
      {true, true, false, "new", false, true, ""},
      {false, true, false, "new", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("failed {} marker {} old {}", c.failed, c.marker, c.old));
    for (auto p : {with_suffix(exe_, ".failed"), data_ / "launcher-restore-pending",
                   with_suffix(exe_, ".old"), data_ / "launcher.log"}) {
      fs::remove(p);
    }
    write_file(exe_, "new");
    if (c.failed) write_file(with_suffix(exe_, ".failed"), "rejected");
    if (c.marker) write_file(data_ / "launcher-restore-pending", "");
    if (c.old) write_file(with_suffix(exe_, ".old"), "old");
    clean_old_launcher_copies(data_, exe_, std::nullopt);
    EXPECT_EQ(read_file(exe_), c.exe_after);
    EXPECT_EQ(on_disk(with_suffix(exe_, ".old")), c.old_kept);
    EXPECT_EQ(on_disk(with_suffix(exe_, ".failed")), c.failed_after);
    EXPECT_FALSE(on_disk(data_ / "launcher-restore-pending"));
    std::string log = read_file(data_ / "launcher.log");
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    if (c.exe_after == "old") {
      EXPECT_EQ(read_file(with_suffix(exe_, ".failed")), "new");
    }
  }
}

TEST_F(SelfUpdate, SwapCutOffBeforeTheNewLauncherTookItsPlaceIsDropped) {
  // A swap ended after ".old" became a second name of exe and the marker was written, before
  // ".new" was renamed: the next start drops both and leaves exe and ".new" alone.
  for (bool staged : {true, false}) {
    SCOPED_TRACE(staged ? "with .new" : "without .new");
    write_file(exe_, kPrevious);
    if (staged) stage_fake();
    fs::create_hard_link(exe_, with_suffix(exe_, ".old"));
    write_file(data_ / "launcher-restore-pending", "");
    clean_old_launcher_copies(data_, exe_, std::nullopt);
    EXPECT_EQ(read_file(exe_), kPrevious);
    EXPECT_FALSE(on_disk(with_suffix(exe_, ".old")));
    EXPECT_FALSE(on_disk(with_suffix(exe_, ".failed")));
    EXPECT_FALSE(on_disk(data_ / "launcher-restore-pending"));
    EXPECT_EQ(on_disk(with_suffix(exe_, ".new")), staged);
    fs::remove(with_suffix(exe_, ".new"));
  }
}

TEST_F(SelfUpdate, AMarkerHeldByARunningLauncherIsLeftToIt) {
  // A launcher waiting for its new one's confirmation holds the marker's lock.
  write_file(exe_, "new");
  write_file(with_suffix(exe_, ".old"), "old");
  write_file(with_suffix(exe_, ".failed"), "rejected");
  auto held = platform::lock_file(data_ / "launcher-restore-pending", false);
  ASSERT_TRUE(held && *held);
  clean_old_launcher_copies(data_, exe_, std::nullopt);
  clean_old_launcher_copies(data_, exe_, 0x7FFFFFF0u);  // a new launcher whose parent has gone
  EXPECT_EQ(read_file(exe_), "new");
  EXPECT_EQ(read_file(with_suffix(exe_, ".old")), "old");
  EXPECT_EQ(read_file(with_suffix(exe_, ".failed")), "rejected");
  EXPECT_TRUE(on_disk(data_ / "launcher-restore-pending"));
  EXPECT_FALSE(on_disk(data_ / "launcher.log"));
}

TEST_F(SelfUpdate, AnOrdinaryStartDoesNotWaitForALauncherAtWorkInTheDataFolder) {
  // Another launcher installing a game holds the change lock, maybe for minutes: this start
  // (which then hands the focus to a running window) leaves the tidying to a later start.
  write_file(with_suffix(exe_, ".old"), "old");
  auto held = lock_data_folder(data_);
  ASSERT_TRUE(held) << held.error();
  clean_old_launcher_copies(data_, exe_, std::nullopt);
  EXPECT_EQ(read_file(with_suffix(exe_, ".old")), "old");
  EXPECT_NE(read_file(data_ / "launcher.log").find("launcher clean-up skipped: another launcher is at work"),
            std::string::npos);
}

TEST_F(SelfUpdate, SwapKeepsTheRunningFileAndLetsGoOfTheLockWhileItWaits) {
  stage_fake();
  auto previous = platform::file_identity(exe_);
  ASSERT_TRUE(previous);
  // The new launcher takes the data folder's change lock before it confirms.
  auto result = swap("lock-confirm");
  ASSERT_TRUE(result) << result.error();
  // ".old" is the very file that ran (a second name of it), never a rename or a copy.
  EXPECT_EQ(platform::file_identity(with_suffix(exe_, ".old")), previous);
  EXPECT_EQ(read_file(exe_), read_file(program("fake_launcher")));
  // Confirmed: the marker is gone.
  EXPECT_FALSE(on_disk(data_ / "launcher-restore-pending"));
}

TEST_F(SelfUpdate, CleanUpAfterHandOverWaitsForTheOldProcessAndItsOwnConfirmation) {
  auto leftovers = [&] {
    write_file(with_suffix(exe_, ".failed"), "rejected");
    write_file(data_ / "launcher-restore-pending", "");
    write_file(with_suffix(exe_, ".old"), "old");
  };
  auto all_there = [&] {
    return on_disk(with_suffix(exe_, ".failed")) && on_disk(data_ / "launcher-restore-pending") &&
           on_disk(with_suffix(exe_, ".old"));
  };
  // An old process that is still there after the wait: nothing is removed.
  auto old = platform::ChildProcess::start(
      {.program = program("process_probe"), .arguments = {"sleep", "30000"}});
  ASSERT_TRUE(old) << old.error();
  leftovers();
  auto begin = std::chrono::steady_clock::now();
  clean_old_launcher_copies(data_, exe_, old->id(), 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  EXPECT_TRUE(all_there());
  ASSERT_TRUE(old->terminate());

  // The old process has ended (not yet reaped counts as ended), but this launcher could not
  // confirm its own start: the previous launcher must stay to be put back.
  write_file(root_.path() / "plain-file", "");
  settings_.data_dir = root_.path() / "plain-file" / "Quellmoor";
  ASSERT_FALSE(confirm_launcher_start(settings_, "0.1.0"));
  clean_old_launcher_copies(data_, exe_, old->id(), 10s);
  EXPECT_TRUE(all_there());
  settings_.data_dir = data_;

  // Once confirmed, everything goes.
  ASSERT_TRUE(confirm_launcher_start(settings_, "0.1.0"));
  clean_old_launcher_copies(data_, exe_, old->id(), 10s);
  EXPECT_FALSE(on_disk(with_suffix(exe_, ".failed")));
  EXPECT_FALSE(on_disk(data_ / "launcher-restore-pending"));
  EXPECT_FALSE(on_disk(with_suffix(exe_, ".old")));
  EXPECT_FALSE(on_disk(data_ / "launcher.log"));
  (void)old->wait();
  forget_own_start_confirmation();
}

TEST(WaitForProcessExit, EndedUnknownAndStillRunning) {
  EXPECT_TRUE(wait_for_process_exit(0x7FFFFFF0u, 10s));  // no such process: at once
  auto child = platform::ChildProcess::start(
      {.program = program("process_probe"), .arguments = {"sleep", "250"}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(wait_for_process_exit(child->id(), 0ms));
  EXPECT_TRUE(wait_for_process_exit(child->id(), 10s));
  EXPECT_FALSE(process_is_running(child->id()));
  EXPECT_TRUE(process_is_running(platform::current_process_id()));
}

TEST(RestoreMarker, ReadsBackWhatWasWrittenAndNothingElse) {
  const RestoreMarker written{4321, "0.2.0", platform::FileIdentity{2049, 77}, "/home/a b/bin/Quell\nmoor"};
  auto read = parse_restore_marker(format_restore_marker(written));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->writer, 4321u);
  EXPECT_EQ(read->version, "0.2.0");
  EXPECT_EQ(read->kept, written.kept);
  EXPECT_EQ(read->exe, written.exe);
  EXPECT_FALSE(parse_restore_marker(format_restore_marker({1, "", std::nullopt, "/x"}))->kept);

  const std::string whole = format_restore_marker(written);
  for (const std::string& text : std::vector<std::string>{
           std::string(),                                  // an earlier build's empty marker
           whole.substr(0, whole.size() - 4),              // cut short before its end
           whole.substr(0, whole.find("/home") + 5),       // cut inside the path
           "pid 0\nversion 1\nkept -\nexe 2 /x\nend\n",      // no process
           "pid 7\nversion 1\nkept 1\nexe 2 /x\nend\n",      // half an identity
           "pid 7\nversion 1\nkept -\nexe 1 x\nend\n",       // a relative path
           "pid 7\nversion 1\nkept -\nexe 9 /x\nend\n",      // a count past the end
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_restore_marker(text));
  }
}

// Markers of updates of another executable than the one that starts, left when their
// launcher ended in the middle of its hand-over.
class LeftMarker : public SelfUpdate {
 protected:
  // An update of `target` from "old" to "new", left unfinished: ".old" is the kept copy.
  void leave_update(const fs::path& target, std::string_view version = "0.2.0") {
    fs::create_directories(target.parent_path());
    write_file(target, "new");
    write_file(with_suffix(target, ".old"), "old");
    write_file(data_ / "launcher-restore-pending",
               format_restore_marker({0x7FFFFFF0u, std::string(version),
                                      platform::file_identity(with_suffix(target, ".old")), target}));
  }
  std::string log() const { return on_disk(data_ / "launcher.log") ? read_file(data_ / "launcher.log") : ""; }

  fs::path other_ = root_.path() / "downloads" / "Quellmoor";
};

TEST_F(LeftMarker, AStartAtAnotherPathPutsThePreviousLauncherBackWhereTheMarkerSays) {
  leave_update(other_);
  write_file(with_suffix(exe_, ".old"), "own previous copy");  // this launcher's own leftover
  clean_old_launcher_copies(data_, exe_, std::nullopt);
  EXPECT_EQ(read_file(other_), "old");
  EXPECT_EQ(read_file(with_suffix(other_, ".failed")), "new");
  EXPECT_FALSE(on_disk(with_suffix(other_, ".old")));
  EXPECT_FALSE(on_disk(data_ / "launcher-restore-pending"));
  EXPECT_NE(log().find(fmt::format(" put the previous launcher back at {}: its update was never confirmed",
                                   other_.string())),
            std::string::npos) << log();
  // This launcher's own files: untouched but for its own leftover, tidied as usual.
  EXPECT_EQ(read_file(exe_), kPrevious);
  EXPECT_FALSE(on_disk(with_suffix(exe_, ".old")));
  EXPECT_FALSE(on_disk(with_suffix(exe_, ".failed")));
}

TEST_F(LeftMarker, AnUpdateWhoseNewLauncherConfirmedStands) {
  for (const fs::path& target : {exe_, other_}) {
    SCOPED_TRACE(target.string());
    leave_update(target);
    write_file(data_ / "launcher-ok-0.2.0", "12345 0.2.0");
    clean_old_launcher_copies(data_, exe_, std::nullopt);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(on_disk(with_suffix(target, ".old")));
    EXPECT_FALSE(on_disk(data_ / "launcher-restore-pending"));
    EXPECT_NE(log().find(" kept the launcher update to 0.2.0"), std::string::npos) << log();
  }
  // A confirmation of another version does not count: the list's version is the one expected.
  leave_update(exe_, "0.3.0");
  clean_old_launcher_copies(data_, exe_, std::nullopt);
  EXPECT_EQ(read_file(exe_), "old");
}

TEST_F(LeftMarker, OnlyTheCopyTheUpdateKeptIsPutBack) {
  leave_update(exe_);
  // Something else took the ".old" name since (a copy of the same bytes is another file).
  write_file(root_.path() / "other copy", "old");
  fs::rename(root_.path() / "other copy", with_suffix(exe_, ".old"));
  clean_old_launcher_copies(data_, exe_, std::nullopt);
  EXPECT_EQ(read_file(exe_), "new");
  EXPECT_TRUE(on_disk(data_ / "launcher-restore-pending"));
  EXPECT_NE(log().find("is not the copy this update kept"), std::string::npos) << log();
}

TEST_F(LeftMarker, SelfInstallAndUninstallSeeOnlyTheUpdateOfTheirOwnExecutable) {
  leave_update(other_);
  EXPECT_TRUE(check_no_launcher_update_of(data_, exe_));
  auto refused = check_no_launcher_update_of(data_, other_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "an earlier launcher update is not finished yet");
  // Held by a running launcher: the uninstall leaves it to that launcher.
  {
    auto held = platform::lock_file(data_ / "launcher-restore-pending", false);
    ASSERT_TRUE(held && *held);
    EXPECT_FALSE(check_no_launcher_update_of(data_, other_));
    auto busy = settle_launcher_update(data_, exe_);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "a launcher update is under way: try again once it is over");
    EXPECT_EQ(read_file(other_), "new");
  }
  // Left: the uninstall finishes it first.
  ASSERT_TRUE(settle_launcher_update(data_, exe_));
  EXPECT_EQ(read_file(other_), "old");
  EXPECT_FALSE(on_disk(data_ / "launcher-restore-pending"));
  // A marker of an earlier build names nothing: it is taken for the executable asked about.
  write_file(data_ / "launcher-restore-pending", "");
  EXPECT_FALSE(check_no_launcher_update_of(data_, exe_));
}

}  // namespace
}  // namespace qlm
