// The data folder's change lock, taken by real processes on a real folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "zo_launcher/data_lock.h"

namespace qlm {
namespace {

using test::read_file;
using test::TempDir;

// Whether a child process finds the lock free (exit 0) or taken (exit 1).
int other_process_finds(const std::filesystem::path& lock_path) {
  // The child asks for the lock with platform::lock_file and exits 0 when it got it, 1 when it is
  // held elsewhere and 2 when the call failed; a child ended by a signal gives -1 here.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto taken = platform::lock_file(lock_path, false);
    ::_exit(!taken ? 2 : *taken ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DataLock, ExcludesOtherProcessesUntilReleasedAndCreatesTheFolder) {
  TempDir temp;
  auto data = temp.path() / "missing" / "Quellmoor";
  {
    // The folder "missing/Quellmoor" does not exist yet, so taking the lock must create it and its
    // parent; the inner scope's end releases the lock.
    auto lock = lock_data_folder(data);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(data / "data.lock"));
    EXPECT_EQ(other_process_finds(data_lock_path(data)), 1);
  }
  EXPECT_EQ(other_process_finds(data_lock_path(data)), 0);
}

TEST(DataLock, AWaitIsLoggedAndEndsWhenTheHolderDies) {
  TempDir temp;
  auto data = temp.path();
  // The child writes one byte once it holds the lock, so the waiter below starts only after the
  // lock is taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    // The holder keeps the lock until it is killed; pause does not return on its own, and _exit
    // keeps the child from running the test framework's exit handling.
    auto lock = lock_data_folder(data);
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  // Filled by the waiter thread once lock_data_folder returns; `taken` shows whether that has
  // happened yet.
  std::optional<Result<platform::FolderLock>> lock;
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    lock.emplace(lock_data_folder(data));
    taken = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls the log for up to 30 s until the waiter reports it is waiting, so the waiter is known to
  // be blocked before the holder goes.
  while (read_file(data / "launcher.log").find("waiting for another launcher to finish") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(taken);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  waiter.join();
  ASSERT_TRUE(*lock) << lock->error();
  // The waiter now holds the lock, so another process finds it taken.
  EXPECT_EQ(other_process_finds(data_lock_path(data)), 1);
}

// The uninstall deletes the lock file while it holds it. A launcher that waited meanwhile holds
// the file now at the path, never the deleted one, so nobody else can take the lock beside it.
TEST(DataLock, AWaiterTakesTheLockFileAfreshWhenItsHolderDeletedIt) {
  TempDir temp;
  auto data = temp.path();
  // Held in an optional so reset() releases it at a chosen point, after the file is deleted.
  std::optional<Result<platform::FolderLock>> holder(lock_data_folder(data));
  ASSERT_TRUE(*holder) << holder->error();
  std::optional<Result<platform::FolderLock>> lock;
  std::thread waiter([&] { lock.emplace(lock_data_folder(data)); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(data / "launcher.log").find("waiting for another launcher to finish") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Deletes the lock file while it is held, as the uninstall does, and only then releases it.
  std::filesystem::remove(data_lock_path(data));
  holder.reset();
  waiter.join();
  ASSERT_TRUE(*lock) << lock->error();
  // The waiter made a new file at the path, and that is the file it holds: another process locking
  // the path finds it taken.
  EXPECT_TRUE(std::filesystem::exists(data_lock_path(data)));
  EXPECT_EQ(other_process_finds(data_lock_path(data)), 1);
}

TEST(DataLock, AFolderThatCannotBeMadeIsAnError) {
  TempDir temp;
  test::write_file(temp.path() / "file", "x");
  // "file" is a regular file, so making Quellmoor beneath it fails, and the error text carries the
  // system's message for ENOTDIR.
  auto lock = lock_data_folder(temp.path() / "file" / "Quellmoor");
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().find("Not a directory"), std::string::npos) << lock.error();
}

}  // namespace
}  // namespace qlm
