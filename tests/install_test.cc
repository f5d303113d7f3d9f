// The game folder's housekeeping: "game.lock", pruning, recovery after an interrupted install
// and the clean-up list.
#include "zo_launcher/install.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "zo_launcher/state.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

LauncherSettings settings_in(const fs::path& data_dir) {
  LauncherSettings settings;
  settings.data_dir = data_dir;
  settings.channel = "stable";
  settings.platform = "linux-x86_64";
  return settings;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// A process id that named a process a moment ago and names none now.
std::uint32_t ended_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

// With no "game.lock" in the data folder, the game counts as not running.
TEST(GameLock, MissingLockMeansNotRunning) {
  TempDir dir;
  EXPECT_FALSE(is_game_running(settings_in(dir.path())));
}

// Each text below is this test process's own id with different padding. The process is alive, so
// the game counts as running, and the lock must be left byte for byte as written.
TEST(GameLock, LiveProcessIsRunningAndLockStays) {
  TempDir dir;
  auto settings = settings_in(dir.path());
  std::string own = std::to_string(getpid());
  // The four forms are: bare; ASCII white space around the id; a leading plus sign; Unicode spaces
  // given as escapes around the id. All four are accepted as naming the live process.
  for (std::string text : {own, " " + own + "\n", "+" + own, "\u00a0" + own + "\u3000"}) {
    write_file(game_lock_path(dir.path()), text);
    EXPECT_TRUE(is_game_running(settings)) << text;
    EXPECT_EQ(read_file(game_lock_path(dir.path())), text);
  }
}

// Each text here either fails to parse as a usable process id or names no live process. Each must
// report not running and delete the lock. The loop writes a fresh lock on every pass.
TEST(GameLock, StaleLockIsDeleted) {
  TempDir dir;
  auto settings = settings_in(dir.path());
  std::string own = std::to_string(getpid());
  // The cases are: a negative number, letters, an empty text, zero, one above the u32 range, a
  // doubled sign, a valid id with a trailing letter, and two numbers. They also include an id that
  // ended_pid has just reaped, and the largest u32.
  for (std::string text : {std::string("-1"), std::string("abc"), std::string(""),
                           std::string("0"), std::string("4294967296"), std::string("++1"),
                           own + "x", std::string("1 2"), std::to_string(ended_pid()),
                           std::string("4294967295")}) {
    write_file(game_lock_path(dir.path()), text);
    EXPECT_FALSE(is_game_running(settings)) << text;
    EXPECT_FALSE(fs::exists(game_lock_path(dir.path()))) << text;
  }
}

// A child that has exited but has not been reaped still has a process id. The lock check must
// still treat that id as ended.
TEST(GameLock, ZombieCountsAsEnded) {
  TempDir dir;
  pid_t child = fork();
  if (child == 0) _exit(0);
  // Give the child time to end; it stays a zombie until it is reaped below.
  for (int i = 0; i < 200; ++i) {
    // In Linux /proc/<pid>/stat the state letter follows the closing parenthesis of the command
    // name, so ") Z" marks a zombie. The poll waits up to 200 × 10 ms = 2 s.
    if (test::read_file(fs::path("/proc") / std::to_string(child) / "stat").find(") Z") !=
        std::string::npos) {
      break;
    }
    usleep(10'000);
  }
  write_file(game_lock_path(dir.path()), std::to_string(child));
  EXPECT_FALSE(is_game_running(settings_in(dir.path())));
  int status = 0;
  // The child is reaped only after the check, so it is still a zombie while is_game_running runs.
  waitpid(child, &status, 0);
}

// A lock that is not UTF-8 text, or a directory at the lock path, means not running. In both cases
// the lock path is kept rather than deleted.
TEST(GameLock, LockThatIsNotTextStays) {
  TempDir dir;
  write_file(game_lock_path(dir.path()), "12\xff");
  EXPECT_FALSE(is_game_running(settings_in(dir.path())));
  EXPECT_TRUE(fs::exists(game_lock_path(dir.path())));
  fs::remove(game_lock_path(dir.path()));
  fs::create_directory(game_lock_path(dir.path()));
  EXPECT_FALSE(is_game_running(settings_in(dir.path())));
  EXPECT_TRUE(fs::is_directory(game_lock_path(dir.path())));
}

// Each write replaces the whole file with bare digits and no newline. Writing "7" after "4242"
// shows that no old bytes are left behind.
TEST(GameLock, WriteReplacesTheIdWithDigitsOnly) {
  TempDir dir;
  auto settings = settings_in(dir.path());
  write_game_lock(settings, 4242);
  EXPECT_EQ(read_file(game_lock_path(dir.path())), "4242");
  write_game_lock(settings, 7);
  EXPECT_EQ(read_file(game_lock_path(dir.path())), "7");
  write_game_lock(settings_in(dir.path() / "missing" / "folder"), 1);  // ignored
}

// Names to keep that are absent, such as "2.0.0", are neither created nor reported. Every other
// entry goes: files, folders with their contents, and the symlink itself. The link's target
// outside the folder must survive.
TEST(PruneFolder, KeepsOnlyTheNamedEntries) {
  TempDir dir;
  fs::path game = dir.path() / "game";
  write_file(game / "1.2.0" / "zo_client", "new");
  write_file(game / "1.1.0" / "zo_client", "old");
  write_file(game / "1.0.0" / "data" / "x.pak", "older");
  write_file(game / "1.3.0.staging" / "zo_client", "stray");
  write_file(game / "notes.txt", "stray file");
  write_file(dir.path() / "outside" / "keep.txt", "target");
  fs::create_directory_symlink(dir.path() / "outside", game / "link");

  // The returned names are those of the removed entries. They are compared as a set, so their
  // order is not fixed.
  std::vector<std::string> removed = prune_folder(game, {"1.2.0", "1.1.0", "2.0.0"});

  EXPECT_EQ(names_in(game), (std::set<std::string>{"1.1.0", "1.2.0"}));
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
            (std::set<std::string>{"1.0.0", "1.3.0.staging", "notes.txt", "link"}));
  EXPECT_EQ(read_file(dir.path() / "outside" / "keep.txt"), "target");
  EXPECT_EQ(read_file(game / "1.2.0" / "zo_client"), "new");
}

// Keeping needs an exact, case-sensitive match of the whole name. So "1.0.0-RC.1" and
// "1.0.0-rc.1x" are removed while "1.0.0-rc.1" stays.
TEST(PruneFolder, ComparesWholeNamesCaseSensitively) {
  TempDir dir;
  fs::create_directories(dir.path() / "1.0.0-RC.1");
  fs::create_directories(dir.path() / "1.0.0-rc.1x");
  fs::create_directories(dir.path() / "1.0.0-rc.1");
  prune_folder(dir.path(), {"1.0.0-rc.1"});
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"1.0.0-rc.1"}));
}

// An entry whose name is not UTF-8 is still removed. It is reported with U+FFFD in place of the
// bad byte.
TEST(PruneFolder, NamesThatAreNotTextComeBackWithReplacement) {
  TempDir dir;
  write_file(dir.path() / "a\xff", "");
  EXPECT_EQ(prune_folder(dir.path(), {}), std::vector<std::string>{"a\uFFFD"});
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A folder that does not exist gives an empty list instead of an error.
TEST(PruneFolder, MissingFolderGivesNothing) {
  TempDir dir;
  EXPECT_TRUE(prune_folder(dir.path() / "missing", {}).empty());
}

// The downloads folder goes entirely. Folders ending "~staging" are removed, even when the name is
// just "~staging". A "~replaced" folder is renamed back when its version folder is missing and
// removed when it exists. A plain file and a suffix in another case are left alone.
TEST(Recovery, TidiesEveryKindOfLeftover) {
  TempDir dir;
  fs::path game = game_dir(dir.path());
  write_file(downloads_dir(dir.path()) / "qlm-game-1.1.0-linux-x86_64.part", "partial");
  write_file(game / "1.0.0" / "zo_client", "current");
  write_file(game / "1.1.0~staging" / "data" / "x.pak", "partial extraction");
  write_file(game / "~staging" / "x", "");
  write_file(game / "file~staging", "not a folder: stays");
  write_file(game / "1.2.0~replaced" / "zo_client", "moved aside");       // no 1.2.0: put back
  write_file(game / "1.0.0~replaced" / "zo_client", "old copy");          // 1.0.0 exists: removed
  write_file(game / "1.3.0~Staging" / "zo_client", "case differs: stays");
  write_file(game / "state.json", "stays");
  // What earlier launchers named their temporary folders: tidied the same way.
  write_file(game / "2.0.0.staging" / "zo_client", "partial extraction");
  write_file(game / "2.1.0.replaced" / "zo_client", "moved aside");        // no 2.1.0: put back

  recover_interrupted_install(settings_in(dir.path()));

  EXPECT_FALSE(fs::exists(downloads_dir(dir.path())));
  EXPECT_EQ(names_in(game), (std::set<std::string>{"1.0.0", "1.2.0", "2.1.0", "file~staging",
                                                   "1.3.0~Staging", "state.json"}));
  EXPECT_EQ(read_file(game / "1.0.0" / "zo_client"), "current");
  EXPECT_EQ(read_file(game / "1.2.0" / "zo_client"), "moved aside");
  EXPECT_EQ(read_file(game / "2.1.0" / "zo_client"), "moved aside");
}

// Versions may be called like a temporary folder ("1.3.0-rc.staging" is a valid version): their
// folders are judged by what they are, an installed version or an install's own leftover.
TEST(Recovery, KeepsVersionsThatLookLikeTemporaryFolders) {
  TempDir dir;
  fs::path game = game_dir(dir.path());
  InstalledState state;
  state.current_version = "1.4.0-x.replaced";
  state.previous_version = "1.3.0-rc.staging";
  // Recovery reads the installed versions from the saved state, so the save must succeed first.
  ASSERT_TRUE(save_installed_state(state_path(dir.path()), state).has_value());
  for (const char* version : {"1.4.0-x.replaced", "1.3.0-rc.staging"}) {
    write_file(game / version / "zo_client", version);
    write_file(staging_dir(dir.path(), version) / "zo_client", "partial extraction");
  }
  // A "~replaced" copy whose version folder exists is removed, as in the test above.
  write_file(replaced_dir(dir.path(), "1.4.0-x.replaced") / "zo_client", "old copy");

  recover_interrupted_install(settings_in(dir.path()));

  // Only the two installed versions remain. Their staging and replaced leftovers are removed even
  // though each version name itself ends like a temporary folder.
  EXPECT_EQ(names_in(game), (std::set<std::string>{"1.4.0-x.replaced", "1.3.0-rc.staging"}));
  EXPECT_EQ(read_file(game / "1.4.0-x.replaced" / "zo_client"), "1.4.0-x.replaced");
  EXPECT_EQ(read_file(game / "1.3.0-rc.staging" / "zo_client"), "1.3.0-rc.staging");
  // The state still names the current version after recovery, so recovery did not disturb it.
  EXPECT_EQ(installed_game_version(settings_in(dir.path()), "linux-x86_64"), "1.4.0-x.replaced");
}

// On an existing data folder, recovery leaves only "data.lock" behind. On a missing data folder it
// must create nothing at all.
TEST(Recovery, NothingToDoIsFine) {
  TempDir dir;
  recover_interrupted_install(settings_in(dir.path()));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"data.lock"});
  recover_interrupted_install(settings_in(dir.path() / "missing"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing")) << "recovery makes no data folder";
}

// A TempPaths starts armed. When it leaves scope it deletes every added path. A path that does not
// exist is still recorded and does not stop the others. A symlink is removed without touching its
// target.
TEST(TempPaths, ArmedListRemovesEverythingAdded) {
  TempDir dir;
  write_file(dir.path() / "download.part", "bytes");
  write_file(dir.path() / "staging" / "a" / "b", "bytes");
  write_file(dir.path() / "target" / "keep", "bytes");
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");
  {
    TempPaths temp;
    EXPECT_TRUE(temp.armed);
    temp.add(dir.path() / "download.part");
    temp.add(dir.path() / "missing");
    temp.add(dir.path() / "staging");
    temp.add(dir.path() / "link");
    EXPECT_EQ(temp.paths.size(), 4u);
  }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"target"}));
  EXPECT_EQ(read_file(dir.path() / "target" / "keep"), "bytes");
}

// Calling disarm before scope exit leaves every added path in place.
TEST(TempPaths, DisarmedListRemovesNothing) {
  TempDir dir;
  write_file(dir.path() / "download.part", "bytes");
  {
    TempPaths temp;
    temp.add(dir.path() / "download.part");
    temp.disarm();
  }
  EXPECT_TRUE(fs::exists(dir.path() / "download.part"));
}

}  // namespace
}  // namespace qlm
