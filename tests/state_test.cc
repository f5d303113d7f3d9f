// The installed-state file on a real disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/folders.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/settings.h"
#include "zo_launcher/state.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The exact bytes a save writes for a default record: two-space indentation, members in this
// order, null for each unset optional, {} for each empty map and no final newline. Comparing whole
// text fixes the file format, not just what reads back.
constexpr std::string_view kEmptyText =
    "{\n"
    "  \"current_version\": null,\n"
    "  \"previous_version\": null,\n"
    "  \"installed_at_unix\": null,\n"
    "  \"installed_sha256\": {},\n"
    "  \"highest_seen\": {},\n"
    "  \"first_start_pending\": null,\n"
    "  \"last_server\": null\n"
    "}";

// Sets every member except previous_version and first_start_pending. Two calls with the same
// version give equal records, so a test can compare a loaded value against a fresh call instead of
// keeping the original.
InstalledState some_state(std::string version) {
  InstalledState s;
  s.current_version = version;
  s.installed_at_unix = 1700000000;
  s.installed_sha256[version] = std::string(64, 'c');
  s.highest_seen["game/stable"] = {version, 1700000000};
  s.last_server = "127.0.0.1:4000";
  return s;
}

// A folder that does not exist reads as the empty record, not as an error. Saving then creates the
// missing parents and leaves no "state.json.tmp" behind.
TEST(InstalledStateFile, MissingFolderReadsEmptyAndSaveCreatesIt) {
  TempDir temp;
  fs::path data_dir = temp.path() / "no" / "such" / "Quellmoor";
  fs::path path = state_path(data_dir);

  auto loaded = load_installed_state(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, InstalledState{});

  ASSERT_TRUE(save_installed_state(path, InstalledState{}));
  EXPECT_EQ(read_file(path), kEmptyText);
  EXPECT_FALSE(fs::exists(data_dir / "state.json.tmp"));
}

TEST(InstalledStateFile, ReadsEmptyFormsAsTheEmptyRecord) {
  TempDir temp;
  fs::path path = state_path(temp.path());
  // The empty array, blank space around it, and objects whose only members are unknown (even
  // nested ones) all give the default record.
  for (std::string_view text : {"{}", "[]", " [ ] \n", "{\"unknown\": [1, {\"a\": null}]}"}) {
    write_file(path, text);
    auto loaded = load_installed_state(path);
    ASSERT_TRUE(loaded) << text << ": " << loaded.error();
    EXPECT_EQ(*loaded, InstalledState{}) << text;
  }
}

// The array form lists members by position in the object form's order: here current_version,
// previous_version (null), installed_at_unix, installed_sha256 and highest_seen. Members after the
// fifth keep their defaults, and a highest_seen entry may itself be a [version, published_unix]
// pair.
TEST(InstalledStateFile, ReadsTheArrayForm) {
  TempDir temp;
  fs::path path = state_path(temp.path());
  write_file(path, R"(["1.0.0", null, 5, {"1.0.0": "ab"}, {"game/stable": ["1.0.0", 9]}])");
  auto loaded = load_installed_state(path);
  ASSERT_TRUE(loaded) << loaded.error();
  InstalledState expected;
  expected.current_version = "1.0.0";
  expected.installed_at_unix = 5;
  expected.installed_sha256["1.0.0"] = "ab";
  expected.highest_seen["game/stable"] = {"1.0.0", 9};
  EXPECT_EQ(*loaded, expected);
}

TEST(InstalledStateFile, RefusesUnreadableContentWithTheReadersMessage) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Each expected text is the reader's own message with line and column. Negative times are
  // refused because installed_at_unix is unsigned, and repeated keys are refused. In the last case
  // the eighth array element starts at column 40, so an array longer than the seven members fails
  // as trailing characters.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"not json", "expected value at line 1 column 2"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct InstalledState at line 1 column 1"},
      {R"({"highest_seen": null})", "invalid type: null, expected a map at line 1 column 18"},
      {R"({"highest_seen": {"game/stable": {"version": "1"}}})",
       "missing field `published_unix` at line 1 column 49"},
      {R"({"highest_seen": {"game/stable": "1"}})",
       R"(invalid type: string "1", expected struct Seen at line 1 column 34)"},
      {R"({"last_server": "a", "last_server": "b"})",
       "duplicate field `last_server` at line 1 column 22"},
      {R"({"installed_at_unix": -1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {R"([null, null, null, {}, {}, null, null, null])",
       "trailing characters at line 1 column 40"},
  };
  TempDir temp;
  fs::path path = state_path(temp.path());
  for (const Case& c : cases) {
    write_file(path, c.text);
    auto loaded = load_installed_state(path);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error(), c.error) << c.text;
  }
}

// A second save of the loaded record must give identical bytes, so the output cannot depend on
// anything but the record; the maps write their keys in order.
TEST(InstalledStateFile, SavesAndLoadsTheSameRecord) {
  TempDir temp;
  fs::path path = state_path(temp.path());
  InstalledState s = some_state("0.10.0");
  s.previous_version = "0.9.0";
  s.installed_sha256["0.9.0"] = std::string(64, 'd');
  s.highest_seen["launcher/stable"] = {"2.0.0", 1};
  s.first_start_pending = "0.10.0";

  ASSERT_TRUE(save_installed_state(path, s));
  std::string first = read_file(path);
  auto loaded = load_installed_state(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, s);

  ASSERT_TRUE(save_installed_state(path, *loaded));
  EXPECT_EQ(read_file(path), first);
}

// Unknown members are skipped on reading and not kept, so a save drops them. A leftover temporary
// file that is much longer than the new text is replaced whole and is gone after the save.
TEST(InstalledStateFile, SaveDropsUnknownMembersAndReplacesAStaleTemporaryFile) {
  TempDir temp;
  fs::path path = state_path(temp.path());
  write_file(path, R"({"current_version": "1.0.0", "from_a_later_version": {"x": 1}})");
  write_file(temp.path() / "state.json.tmp", std::string(10000, 'x'));

  auto loaded = load_installed_state(path);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(save_installed_state(path, *loaded));
  EXPECT_EQ(read_file(path).find("from_a_later_version"), std::string::npos);
  EXPECT_FALSE(fs::exists(temp.path() / "state.json.tmp"));
  EXPECT_EQ(load_installed_state(path).value(), *loaded);
}

TEST(InstalledStateFile, FailedWriteLeavesTheOldFile) {
  TempDir temp;
  fs::path path = state_path(temp.path());
  ASSERT_TRUE(save_installed_state(path, some_state("1.0.0")));
  std::string old_text = read_file(path);
  // With a folder at the temporary name, the open for writing fails before state.json is touched.
  // The error carries only the system text, with no path.
  fs::create_directory(temp.path() / "state.json.tmp");  // cannot be opened for writing

  auto saved = save_installed_state(path, some_state("2.0.0"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");  // the system's text alone
  EXPECT_EQ(read_file(path), old_text);
  EXPECT_EQ(load_installed_state(path).value(), some_state("1.0.0"));
}

TEST(InstalledStateFile, RenameOverAFolderFailsAndLeavesTheNewContentInTheTemporaryFile) {
  TempDir temp;
  fs::path path = state_path(temp.path());
  // Here the write to the temporary file succeeds and the rename onto a non-empty folder fails.
  // The new text stays in "state.json.tmp", and it equals write_pretty_json, which is the text a
  // save writes.
  write_file(path / "keep", "x");  // "state.json" is a folder that is not empty

  auto saved = save_installed_state(path, some_state("2.0.0"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(temp.path() / "state.json.tmp"), write_pretty_json(some_state("2.0.0")));
  EXPECT_EQ(read_file(path / "keep"), "x");
}

// Savers that overlap share the one temporary name; readers must still see whole files and no
// save may fail.
TEST(InstalledStateFile, OverlappingSavesTakeTurns) {
  TempDir temp;
  fs::path path = state_path(temp.path());
  ASSERT_TRUE(save_installed_state(path, some_state("0.0.0")));
  std::atomic<bool> saving{true};
  std::atomic<int> bad_loads{0};
  // Loads in a tight loop for as long as savers run. Any failed load, such as a half-written or
  // empty file being read, is counted.
  std::thread reader([&] {
    while (saving) {
      if (!load_installed_state(path)) ++bad_loads;
    }
  });
  std::vector<std::thread> savers;
  std::atomic<int> failed_saves{0};
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&, t] {
      InstalledState s = some_state(std::to_string(t) + ".0.0");
      // Every saver writes a different length of over 20000 characters, so whichever saver
      // finishes last, the length divided by 1000 is 20.
      s.last_server = std::string(20000 + t, 'x');  // long enough to be written in pieces
      for (int i = 0; i < 15; ++i) {
        if (!save_installed_state(path, s)) ++failed_saves;
      }
    });
  }
  for (std::thread& saver : savers) saver.join();
  // The reader stops only after every saver has joined, so it overlaps all of the saves.
  saving = false;
  reader.join();
  EXPECT_EQ(failed_saves, 0);
  EXPECT_EQ(bad_loads, 0);
  auto last = load_installed_state(path);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->last_server->size() / 1000, 20u);
  EXPECT_FALSE(fs::exists(temp.path() / "state.json.tmp"));
}

TEST(InstalledStateFile, ChangesFromSeveralProcessesAreNeverLost) {
  TempDir temp;
  // The "Quellmoor" folder does not exist beforehand, so the first update to run must also create
  // it.
  fs::path path = state_path(temp.path() / "Quellmoor");
  constexpr int kProcesses = 4;
  constexpr int kChanges = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends with _exit and never returns into the test framework. It exits with 1 if any
    // of its updates failed, and the parent checks this through waitpid.
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kChanges; ++i) {
        // Every key is distinct: 4 processes times 25 changes gives 100 keys. A read-modify-write
        // that overwrote another process's change would leave fewer than 100.
        ok = ok && update_installed_state(path, [&](InstalledState& s) {
          s.installed_sha256[fmt::format("{}.{}.0", p, i)] = std::string(64, 'a');
        }).has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto state = load_installed_state(path);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->installed_sha256.size(), static_cast<size_t>(kProcesses * kChanges));
}

// A rename of one file over another cannot be made to fail for real as root.
TEST(InstalledStateFile, FailedRenameLeavesBothFilesAndTheOldRecord) {
  TempDir temp;
  fs::path path = state_path(temp.path());
  ASSERT_TRUE(save_installed_state(path, some_state("1.0.0")));
  // Fails only the rename of the temporary file, and only before it happens (done is false). Every
  // other folder operation goes through unchanged.
  platform::set_folder_op_hook([&](platform::FolderOp op, const fs::path& from, const fs::path&,
                                   bool done) -> Status {
    if (op == platform::FolderOp::Rename && !done && from.filename() == "state.json.tmp") {
      return fail("Permission denied (os error 13)");
    }
    return {};
  });
  auto saved = save_installed_state(path, some_state("2.0.0"));
  // The hook is cleared right after the one save, so the later saves in this test and in other
  // tests run without it.
  platform::set_folder_op_hook({});

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Permission denied (os error 13)");
  EXPECT_EQ(read_file(temp.path() / "state.json.tmp"), write_pretty_json(some_state("2.0.0")));
  EXPECT_EQ(load_installed_state(path).value(), some_state("1.0.0"));

  // The next save must succeed even though the earlier temporary file is still there, and it must
  // leave none behind.
  ASSERT_TRUE(save_installed_state(path, some_state("3.0.0")));
  EXPECT_EQ(load_installed_state(path).value(), some_state("3.0.0"));
  EXPECT_FALSE(fs::exists(temp.path() / "state.json.tmp"));
}

TEST(InstalledStateFile, OtherReadFailuresAreGivenBack) {
  TempDir temp;
  fs::path path = state_path(temp.path());
  // A folder at the file's own path is a read error, and here the message is prefixed with the
  // path.
  fs::create_directory(path);
  auto loaded = load_installed_state(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), path.string() + ": Is a directory (os error 21)");

  // A file where a folder of the path should be counts as a missing folder.
  write_file(temp.path() / "file", "x");
  // A regular file standing where a parent folder should be is not an error: it reads as the empty
  // record.
  auto through_file = load_installed_state(temp.path() / "file" / "state.json");
  ASSERT_TRUE(through_file) << through_file.error();
  EXPECT_EQ(*through_file, InstalledState{});
}

TEST(InstalledStateFile, UnixSeconds) {
  using std::chrono::system_clock;
  // Times before the epoch become 0, and fractions are cut off: minus 500 ms gives 0 and plus 1999
  // ms gives 1.
  EXPECT_EQ(unix_seconds(system_clock::time_point{}), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - std::chrono::hours(24)), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - std::chrono::milliseconds(500)), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point{} + std::chrono::milliseconds(1999)), 1u);
  EXPECT_GT(unix_now(), 1700000000u);
}

}  // namespace
}  // namespace qlm
