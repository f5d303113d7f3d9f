// Installs, repairs and failed installs against a real local HTTPS feed with archives made by
// the zip and tar tools: what ends up in the game folder and in "state.json".
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/folders.h"
#include "tests/support/archives.h"
#include "tests/support/fault_server.h"
#include "tests/support/game_feed.h"
#include "zo_launcher/files.h"
#include "zo_launcher/install.h"
#include "zo_launcher/records.h"
#include "zo_launcher/rollback.h"
#include "zo_launcher/state.h"
#include "zo_launcher/version.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using test::ArchiveFormat;
using test::GameFeed;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr std::string_view kPlatform = test::kTestPlatform;

// Every entry below a folder: "D" for a folder, "L {target}" for a link, the content of a file.
using Snapshot = std::map<std::string, std::string>;

// A missing folder gives an empty map, so a folder that is gone compares equal to one that was
// never made. Keys are paths relative to `folder`, and every file is read in full.
Snapshot snapshot(const fs::path& folder) {
  Snapshot result;
  if (!fs::exists(folder)) return result;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string key = fs::relative(entry.path(), folder).string();
    // The link test comes first because is_directory follows links; the iterator does not descend
    // into linked folders, so their targets are not listed.
    if (entry.is_symlink()) {
      result[key] = "L " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      result[key] = "D";
    } else {
      result[key] = read_file(entry.path());
    }
  }
  return result;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  // Only the first level: names of files and folders directly in `folder`, without their contents.
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Sets the platform layer's folder-operation hook for the life of the object.
struct FolderHook {
  explicit FolderHook(platform::FolderOpHook hook) { platform::set_folder_op_hook(std::move(hook)); }
  ~FolderHook() { platform::set_folder_op_hook({}); }
};

// Fails the first operation of kind `op` on `path` with EBUSY.
platform::FolderOpHook fail_op(platform::FolderOp op, fs::path path) {
  return [op, path](platform::FolderOp seen, const fs::path& from, const fs::path&, bool done) -> Status {
    // Only the call made before the operation (done is false) whose source is `path` fails; calls
    // after an operation and all other paths pass.
    if (!done && seen == op && from == path) return fail(platform::system_error_text(EBUSY));
    return {};
  };
}

class InstallTest : public ::testing::Test {
 protected:
  // Settings for a data folder "Quellmoor" inside a fresh temporary folder, so each test starts
  // with nothing installed.
  InstallTest() : settings_(test::install_settings(data_.path() / "Quellmoor")) {}

  const fs::path& data() const { return settings_.data_dir; }

  struct Outcome {
    Result<InstalledState> result;
    std::vector<InstallStage> stages;
    std::vector<DownloadProgress> progress;
  };

  // Records every stage and progress report in the order the install calls back, next to its
  // result.
  Outcome install(const Manifest& manifest, bool repair = false) {
    Outcome outcome;
    InstallJob job{manifest, std::string(kPlatform), "stable", repair};
    outcome.result = install_game_version(
        settings_, *settings_.http_client, job,
        [&](InstallStage stage) { outcome.stages.push_back(stage); },
        [&](const DownloadProgress& p) { outcome.progress.push_back(p); });
    return outcome;
  }

  InstalledState state() const {
    auto loaded = load_installed_state(state_path(data()));
    // An unreadable state file is reported as a test failure; the default state is then returned
    // so the caller can go on comparing.
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(InstalledState{});
  }

  // Checks that game/{version} holds exactly the published files of that version.
  void expect_installed(std::string_view version, const std::map<std::string, std::string>& files) {
    // Each file's ancestor folders are added as "D", for example "data/new/deep/c.pak" also adds
    // "data/new/deep", "data/new" and "data", since snapshot() lists folders too.
    Snapshot expected;
    for (const auto& [path, content] : files) {
      expected[path] = content;
      for (fs::path p = fs::path(path).parent_path(); !p.empty(); p = p.parent_path()) {
        expected[p.string()] = "D";
      }
    }
    // The comparison is exact, so an extra, missing or changed file or folder fails it.
    EXPECT_EQ(snapshot(version_dir(data(), version)), expected) << version;
  }

  TempDir data_;
  GameFeed feed_;
  LauncherSettings settings_;
};

// The order in which a full install reports its stages.
const std::vector<InstallStage> kAllStages = {InstallStage::Downloading, InstallStage::Installing,
                                              InstallStage::Verifying};

TEST_F(InstallTest, InstallsUpdatesAndPrunesToCurrentAndPrevious) {
  auto v1 = test::small_game("one");
  Manifest m1 = feed_.publish("1.0.0", v1, ArchiveFormat::Zip);
  // A left-over partial download, to show that a successful install removes the downloads folder.
  write_file(downloads_dir(data()) / "left-over.part", "old");

  Outcome first = install(m1);
  ASSERT_TRUE(first.result.has_value()) << first.result.error();
  EXPECT_EQ(first.stages, kAllStages);
  const Asset& a1 = m1.platforms.at(std::string(kPlatform));
  ASSERT_FALSE(first.progress.empty());
  // The last progress report gives the whole listed size of the archive as both downloaded and
  // total.
  EXPECT_EQ(first.progress.back().downloaded, a1.size);
  EXPECT_EQ(first.progress.back().total, a1.size);
  expect_installed("1.0.0", v1);
  // The permissions equal themselves with the owner's execute bit added only when that bit is
  // already set.
  EXPECT_TRUE(fs::status(version_dir(data(), "1.0.0") / "zo_client").permissions() ==
              (fs::status(version_dir(data(), "1.0.0") / "zo_client").permissions() | fs::perms::owner_exec));
  // Besides the lock and the state, the data folder holds only "game"; the downloads folder is
  // gone.
  EXPECT_EQ(names_in(data()), (std::set<std::string>{"data.lock", "game", "state.json"}));
  EXPECT_EQ(names_in(game_dir(data())), (std::set<std::string>{"1.0.0"}));

  InstalledState s1 = state();
  EXPECT_EQ(s1, *first.result);
  EXPECT_EQ(s1.current_version, "1.0.0");
  EXPECT_EQ(s1.previous_version, std::nullopt);
  // The version just installed waits for its first start.
  EXPECT_EQ(s1.first_start_pending, "1.0.0");
  EXPECT_TRUE(s1.installed_at_unix.has_value());
  EXPECT_EQ(s1.installed_sha256, (std::map<std::string, std::string>{{"1.0.0", a1.sha256}}));
  // The rollback guard's record under "game/stable" holds the version and its publication time.
  EXPECT_EQ(s1.highest_seen.at("game/stable"), (Seen{"1.0.0", m1.published_unix}));
  EXPECT_EQ(installed_game_version(settings_, kPlatform), "1.0.0");

  auto v2 = test::small_game("two");
  Manifest m2 = feed_.publish("1.1.0", v2, ArchiveFormat::TarGz);
  Outcome second = install(m2);
  ASSERT_TRUE(second.result.has_value()) << second.result.error();
  EXPECT_EQ(second.stages, kAllStages);
  EXPECT_EQ(state().current_version, "1.1.0");
  EXPECT_EQ(state().previous_version, "1.0.0");
  EXPECT_EQ(names_in(game_dir(data())), (std::set<std::string>{"1.0.0", "1.1.0"}));

  // Strays in the game folder go with the oldest version.
  write_file(game_dir(data()) / "stray.txt", "x");
  // A staging folder of a version that was never installed is also a stray.
  write_file(staging_dir(data(), "9.9.9") / "zo_client", "x");
  auto v3 = test::small_game("three");
  v3["data/new/deep/c.pak"] = "new file";
  v3.erase("readme.txt");
  Manifest m3 = feed_.publish("1.2.0", v3, ArchiveFormat::Zip);
  Outcome third = install(m3);
  ASSERT_TRUE(third.result.has_value()) << third.result.error();
  // The stray file, the 9.9.9 staging folder and 1.0.0 are gone; only the current and previous
  // versions stay.
  EXPECT_EQ(names_in(game_dir(data())), (std::set<std::string>{"1.1.0", "1.2.0"}));
  expect_installed("1.1.0", v2);
  expect_installed("1.2.0", v3);
  InstalledState s3 = state();
  EXPECT_EQ(s3.current_version, "1.2.0");
  EXPECT_EQ(s3.previous_version, "1.1.0");
  // Checksums are kept for the two remaining versions only.
  EXPECT_EQ(s3.installed_sha256.size(), 2u);
  EXPECT_EQ(s3.highest_seen.at("game/stable").version, "1.2.0");
  EXPECT_EQ(installed_game_version(settings_, kPlatform), "1.2.0");
  EXPECT_FALSE(fs::exists(downloads_dir(data())));
}

TEST_F(InstallTest, CurrentVersionIsNothingToDo) {
  Manifest m1 = feed_.publish("1.0.0", test::small_game("one"));
  ASSERT_TRUE(install(m1).result.has_value());
  // The whole data folder and the server's access log, to prove that a second install of the
  // current version touches neither.
  Snapshot before = snapshot(data());
  std::string log_before = feed_.server().access_log();

  // Addresses that would fail if they were asked for.
  Manifest again = m1;
  // Both addresses point at files the feed does not have, so any request would make the install
  // fail.
  again.platforms.at(std::string(kPlatform)).url = feed_.url("/missing.zip");
  again.platforms.at(std::string(kPlatform)).files_url = feed_.url("/missing.json");
  Outcome outcome = install(again);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  EXPECT_EQ(*outcome.result, state());
  // No stage is reported when there is nothing to do.
  EXPECT_TRUE(outcome.stages.empty());
  EXPECT_EQ(snapshot(data()), before);
  EXPECT_EQ(feed_.server().access_log(), log_before);
}

// "Nothing to do" only while the current version is really there: a folder that is gone, or
// lacks its client, is installed again (previous version and its folder kept).
TEST_F(InstallTest, CurrentVersionWithoutItsFolderIsInstalledAgain) {
  auto v1 = test::small_game("one");
  auto v2 = test::small_game("two");
  Manifest m1 = feed_.publish("1.0.0", v1);
  Manifest m2 = feed_.publish("1.1.0", v2, ArchiveFormat::TarGz);
  ASSERT_TRUE(install(m1).result.has_value());
  ASSERT_TRUE(install(m2).result.has_value());
  const InstalledState before = state();
  // First the whole version folder goes, then only its client executable; either one makes the
  // version count as not installed.
  for (const fs::path& gone : {version_dir(data(), "1.1.0"), version_dir(data(), "1.1.0") / "zo_client"}) {
    SCOPED_TRACE(gone.string());
    fs::remove_all(gone);
    ASSERT_EQ(installed_game_version(settings_, kPlatform), std::nullopt);
    Outcome again = install(m2);
    ASSERT_TRUE(again.result.has_value()) << again.result.error();
    EXPECT_EQ(again.stages, kAllStages);
    expect_installed("1.1.0", v2);
    expect_installed("1.0.0", v1);
    EXPECT_EQ(state().previous_version, "1.0.0");
    // The checksum record is the same as before, since the same version is installed again with
    // the same archive.
    EXPECT_EQ(state().installed_sha256, before.installed_sha256);
    EXPECT_EQ(installed_game_version(settings_, kPlatform), "1.1.0");
  }
}

TEST_F(InstallTest, RepairReplacesTheCurrentFolderWithAFreshCopy) {
  auto v1 = test::small_game("one");
  auto v2 = test::small_game("two");
  Manifest m1 = feed_.publish("1.0.0", v1);
  Manifest m2 = feed_.publish("1.1.0", v2, ArchiveFormat::TarGz);
  ASSERT_TRUE(install(m1).result.has_value());
  ASSERT_TRUE(install(m2).result.has_value());
  InstalledState before = state();
  // The pending first start is cleared and saved, so the check after the repair shows that the
  // repair sets it again.
  before.first_start_pending.reset();
  ASSERT_TRUE(save_installed_state(state_path(data()), before).has_value());

  // Damage: a changed file, a missing file, an extra file.
  write_file(version_dir(data(), "1.1.0") / "data" / "a.pak", "damaged");
  fs::remove(version_dir(data(), "1.1.0") / "readme.txt");
  write_file(version_dir(data(), "1.1.0") / "extra.dll", "extra");
  // The previous version's folder must come through the repair byte for byte.
  Snapshot old_previous = snapshot(version_dir(data(), "1.0.0"));

  Outcome repaired = install(m2, /*repair=*/true);
  ASSERT_TRUE(repaired.result.has_value()) << repaired.result.error();
  EXPECT_EQ(repaired.stages, kAllStages);
  expect_installed("1.1.0", v2);
  EXPECT_EQ(snapshot(version_dir(data(), "1.0.0")), old_previous);
  EXPECT_EQ(names_in(game_dir(data())), (std::set<std::string>{"1.0.0", "1.1.0"}));
  InstalledState after = state();
  EXPECT_EQ(after.current_version, "1.1.0");
  EXPECT_EQ(after.previous_version, "1.0.0");
  EXPECT_EQ(after.first_start_pending, "1.1.0");
  // A repair keeps the recorded checksums, as it installs the same archive again.
  EXPECT_EQ(after.installed_sha256, before.installed_sha256);
}

TEST_F(InstallTest, RepairIsOnlyForTheCurrentVersion) {
  Manifest m1 = feed_.publish("1.0.0", test::small_game("one"));
  Manifest m2 = feed_.publish("1.1.0", test::small_game("two"));
  Outcome nothing_installed = install(m1, /*repair=*/true);
  // With nothing installed there is no current version, so any repair is refused.
  EXPECT_EQ(nothing_installed.result.error(), "repair is only for the installed version, not 1.0.0");
  // The refusal comes after the change lock is taken but before anything else is written.
  EXPECT_EQ(names_in(data()), std::set<std::string>{"data.lock"}) << "only the change lock was taken";

  ASSERT_TRUE(install(m1).result.has_value());
  ASSERT_TRUE(install(m2).result.has_value());
  // With the rollback guard reset (as the reset of the update check does), the previous version
  // is refused as a repair, not as a replay.
  InstalledState reset = state();
  // Without the records of versions seen, offering 1.0.0 again cannot be refused as older; the
  // refusal must come from the repair rule.
  reset.highest_seen.clear();
  ASSERT_TRUE(save_installed_state(state_path(data()), reset).has_value());
  EXPECT_EQ(install(m1, true).result.error(),
            "repair is only for the installed version, not 1.0.0");
}

TEST_F(InstallTest, DamagedStateFileDoesNotStopAnInstall) {
  write_file(state_path(data()), "{\"current_version\": \"0.9.0\", broken");
  Manifest m1 = feed_.publish("1.0.0", test::small_game("one"));
  Outcome outcome = install(m1);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  // The expected state is built from an empty state, as if the damaged file were absent; the
  // install time is taken from the saved state, since the test does not set the clock.
  InstalledState expected = state_after_install(InstalledState{}, "1.0.0",
                                                m1.platforms.at(std::string(kPlatform)).sha256,
                                                *state().installed_at_unix);
  // The record of the version seen on the "stable" channel is part of what an install writes.
  note_seen(expected, "game/stable", "1.0.0", m1.published_unix);
  EXPECT_EQ(state(), expected);
}

TEST_F(InstallTest, InstalledVersionNeedsAStrictVersionAndTheClientExecutable) {
  EXPECT_EQ(installed_game_version(settings_, kPlatform), std::nullopt);
  InstalledState s;
  // "1.2" is not a strict version, so it does not count even with the client present.
  s.current_version = "1.2";
  ASSERT_TRUE(save_installed_state(state_path(data()), s).has_value());
  write_file(version_dir(data(), "1.2") / "zo_client", "x");
  EXPECT_EQ(installed_game_version(settings_, kPlatform), std::nullopt);

  s.current_version = "1.2.0";
  ASSERT_TRUE(save_installed_state(state_path(data()), s).has_value());
  // The Windows client name does not count for kPlatform but does for "windows-x86_64".
  write_file(version_dir(data(), "1.2.0") / "zo_client.exe", "x");
  EXPECT_EQ(installed_game_version(settings_, kPlatform), std::nullopt);
  EXPECT_EQ(installed_game_version(settings_, "windows-x86_64"), "1.2.0");

  // A link named like the client, pointing at a real file, counts as the client.
  fs::create_symlink(version_dir(data(), "1.2.0") / "zo_client.exe",
                     version_dir(data(), "1.2.0") / "zo_client");
  EXPECT_EQ(installed_game_version(settings_, kPlatform), "1.2.0");
  fs::remove(version_dir(data(), "1.2.0") / "zo_client");
  // A folder named like the client does not count.
  fs::create_directory(version_dir(data(), "1.2.0") / "zo_client");
  EXPECT_EQ(installed_game_version(settings_, kPlatform), std::nullopt);
  write_file(state_path(data()), "not json");
  // An unreadable state file means no installed version for any platform.
  EXPECT_EQ(installed_game_version(settings_, "windows-x86_64"), std::nullopt);
}

// One row of the failure table: a change that makes the install of 1.1.0 over 1.0.0 (or a
// repair of 1.0.0) fail, the error, the stages reached and what the disk holds afterwards.
enum class Left { Nothing, DownloadsEmptied };

// A row of the failure table; each one starts from 1.0.0 installed and offers either 1.1.0 or, for
// a repair, 1.0.0 again.
struct FailureCase {
  std::string name;
  bool repair = false;
  // Changes the offered manifest, the feed or the disk before the install runs; the hook it may
  // set is cleared by the test afterwards.
  std::function<void(Manifest& offered, GameFeed& feed, const fs::path& data)> arrange;
  // The expected error, from the manifest as published and as offered.
  std::function<std::string(const Manifest& published, const Manifest& offered,
                            const fs::path& data)> error;
  // The stages the install reaches before it fails.
  std::vector<InstallStage> stages;
  // Whether the downloads folder is emptied; the rows that fail before any stage use Nothing.
  Left left = Left::DownloadsEmptied;
};

// The case by its name in test output (the generated names already use it).
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

const Asset& asset_of(const Manifest& m) { return m.platforms.at(std::string(kPlatform)); }
// Both overloads look up the asset of kPlatform, one for reading and one for changing it in place.
Asset& asset_of(Manifest& m) { return m.platforms.at(std::string(kPlatform)); }

class InstallFailureTest : public InstallTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailureTest, LeavesTheDiskAsDescribed) {
  const FailureCase& c = GetParam();
  auto v1 = test::small_game("one");
  Manifest m1 = feed_.publish("1.0.0", v1);
  ASSERT_TRUE(install(m1).result.has_value());
  // A left-over that only a change of the downloads folder touches.
  write_file(downloads_dir(data()) / "older.part", "old download");
  Manifest published = c.repair ? m1 : feed_.publish("1.1.0", test::small_game("two"));
  Manifest offered = published;
  c.arrange(offered, feed_, data());
  // The error is worked out after arrange, so the two state rows call save_installed_state while
  // the blocker is already in place and get the same failure text the install will.
  std::string expected_error = c.error(published, offered, data());
  // Taken after arrange, so whatever arrange wrote counts as the starting disk.
  Snapshot before = snapshot(data());

  Outcome outcome = install(offered, c.repair);
  // The hook is cleared before the checks, so it cannot touch expect_installed or the next case.
  platform::set_folder_op_hook({});
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error(), expected_error);
  EXPECT_EQ(outcome.stages, c.stages);
  Snapshot expected = before;
  if (c.left == Left::DownloadsEmptied) {
    // Only entries below "downloads/" are dropped; the "downloads" folder itself stays in the
    // expectation, so it must still exist, empty.
    std::erase_if(expected, [](const auto& e) { return e.first.starts_with("downloads/"); });
  }
  EXPECT_EQ(snapshot(data()), expected);
  // After every failure the installed 1.0.0 is still whole.
  expect_installed("1.0.0", v1);
}

// The error text of a failed status, or an empty string on success.
std::string text_of(Status status) { return status ? "" : status.error(); }

// A file list for the archive of `version` with one change, published as `name`.
Manifest with_other_list(GameFeed& feed, const Manifest& offered, std::string_view name,
                         std::map<std::string, std::string> files) {
  // Publishes a separate file list under `name`, then a manifest that pairs the offered version's
  // zip with that list, so archive and list disagree by the one change.
  feed.publish(name, files);
  return feed.manifest_for(offered.version, fmt::format("{}.zip", offered.version),
                           fmt::format("{}.files.json", name));
}

const std::vector<InstallStage> kNone;
const std::vector<InstallStage> kDownloading = {InstallStage::Downloading};
const std::vector<InstallStage> kInstalling = {InstallStage::Downloading, InstallStage::Installing};

auto text(std::string t) {
  // For rows whose error does not depend on the manifests or the data folder.
  return [t](const Manifest&, const Manifest&, const fs::path&) { return t; };
}

void lock_by_this_process(const fs::path& data) {
  // Writes the game lock with the test's own process id; the rows show that a live holder makes
  // the install refuse with "Close the game first".
  write_game_lock(test::install_settings(data), static_cast<std::uint32_t>(getpid()));
}

const std::string kBusy = platform::system_error_text(EBUSY);

INSTANTIATE_TEST_SUITE_P(
    FailureTable, InstallFailureTest,
    ::testing::Values(
        FailureCase{"NotAStrictVersion", false,
                    [](Manifest& m, GameFeed&, const fs::path&) { m.version = "1.1"; },
                    [](const Manifest&, const Manifest&, const fs::path&) {
                      // The expected text comes from the version parser itself, so the row checks
                      // that its error is passed on unchanged.
                      return parse_strict_version("1.1").error().text();
                    },
                    kNone, Left::Nothing},
        FailureCase{"NoDownloadForThePlatform", false,
                    [](Manifest& m, GameFeed&, const fs::path&) {
                      // The only download left is for Windows, so kPlatform has none.
                      m.platforms = {{"windows-x86_64", asset_of(m)}};
                    },
                    text("no download for linux-x86_64"), kNone, Left::Nothing},
        FailureCase{"UnknownArchiveType", false,
                    [](Manifest& m, GameFeed&, const fs::path&) { asset_of(m).url += ".rar"; },
                    [](const Manifest&, const Manifest& m, const fs::path&) {
                      return "unknown archive type: " + asset_of(m).url;
                    },
                    kNone, Left::Nothing},
        FailureCase{"GameRunning", false,
                    [](Manifest&, GameFeed&, const fs::path& data) { lock_by_this_process(data); },
                    text("Close the game first, then update."), kNone, Left::Nothing},
        FailureCase{"GameRunningComesBeforeTheRollbackGuard", false,
                    [](Manifest& m, GameFeed&, const fs::path& data) {
                      lock_by_this_process(data);
                      // Both the running game and an older publication time apply; the lock error
                      // is the one reported, which shows the order of the checks.
                      m.published_unix = 5;
                    },
                    text("Close the game first, then update."), kNone, Left::Nothing},
        FailureCase{"RollbackGuard", false,
                    [](Manifest& m, GameFeed&, const fs::path&) { m.published_unix = 5; },
                    text("refusing 1.1.0: older than the version already applied"), kNone,
                    Left::Nothing},
        FailureCase{"RollbackGuardComesBeforeTheChecksumTest", true,
                    [](Manifest& m, GameFeed&, const fs::path&) {
                      m.published_unix = 5;
                      // The old publication time is refused before the wrong checksum is seen.
                      asset_of(m).sha256 = std::string(64, 'a');
                    },
                    text("refusing 1.0.0: older than the version already applied"), kNone,
                    Left::Nothing},
        FailureCase{"SameVersionOtherChecksumRepair", true,
                    [](Manifest& m, GameFeed&, const fs::path&) {
                      // A repair offering the installed version with a checksum other than the
                      // recorded one.
                      asset_of(m).sha256 = std::string(64, 'a');
                    },
                    text("refusing 1.0.0: same version with a different checksum"), kNone,
                    Left::Nothing},
        FailureCase{"SameVersionOtherChecksumInstall", false,
                    [](Manifest& m, GameFeed& feed, const fs::path&) {
                      // The same version offered as a plain install, with another checksum, is
                      // refused instead of being nothing to do.
                      m = feed.manifest_for("1.0.0", "1.0.0.zip", "1.0.0.files.json");
                      asset_of(m).sha256 = std::string(64, 'a');
                    },
                    text("refusing 1.0.0: same version with a different checksum"), kNone,
                    Left::Nothing},
        FailureCase{"NoFileListAddress", false,
                    [](Manifest& m, GameFeed&, const fs::path&) { asset_of(m).files_url.reset(); },
                    text("the manifest has no file list"), kNone, Left::Nothing},
        FailureCase{"NoFileListDigest", false,
                    [](Manifest& m, GameFeed&, const fs::path&) { asset_of(m).files_sha256.reset(); },
                    text("the manifest has no file list"), kNone, Left::Nothing},
        FailureCase{"FileListDigest", false,
                    [](Manifest& m, GameFeed&, const fs::path&) {
                      // The expected error names the digest as offered and the one of the list
                      // actually served.
                      asset_of(m).files_sha256 = std::string(64, '0');
                    },
                    [](const Manifest& published, const Manifest&, const fs::path&) {
                      return fmt::format("file list checksum mismatch: expected {}, got {}",
                                         std::string(64, '0'), *asset_of(published).files_sha256);
                    },
                    kNone, Left::Nothing},
        FailureCase{"FileListMissing", false,
                    [](Manifest& m, GameFeed& feed, const fs::path&) {
                      // The file list is fetched before the download stage begins, so no stage is
                      // reported.
                      asset_of(m).files_url = feed.url("/missing.files.json");
                    },
                    [](const Manifest&, const Manifest& m, const fs::path&) {
                      return *asset_of(m).files_url + ": server answered 404 Not Found";
                    },
                    kNone, Left::Nothing},
        FailureCase{"DownloadMissing", false,
                    [](Manifest& m, GameFeed& feed, const fs::path&) {
                      // This failure happens after Downloading was reported, so the downloads
                      // folder is emptied by default.
                      asset_of(m).url = feed.url("/missing.zip");
                    },
                    [](const Manifest&, const Manifest& m, const fs::path&) {
                      return asset_of(m).url + ": server answered 404 Not Found";
                    },
                    kDownloading},
        FailureCase{"DownloadDigest", false,
                    [](Manifest& m, GameFeed&, const fs::path&) {
                      asset_of(m).sha256 = std::string(64, 'f');
                    },
                    [](const Manifest& published, const Manifest&, const fs::path&) {
                      return fmt::format("checksum mismatch: expected {}, got {}",
                                         std::string(64, 'f'), asset_of(published).sha256);
                    },
                    kDownloading},
        FailureCase{"DownloadShorterThanListed", false,
                    [](Manifest& m, GameFeed&, const fs::path&) { asset_of(m).size += 1; },
                    [](const Manifest&, const Manifest& m, const fs::path&) {
                      // Listing one byte more makes the real download one byte short; the error
                      // gives both numbers.
                      return fmt::format("download size {}, expected {}", asset_of(m).size - 1,
                                         asset_of(m).size);
                    },
                    kDownloading},
        FailureCase{"OldStagingFolderCannotBeRemoved", false,
                    [](Manifest&, GameFeed&, const fs::path& data) {
                      // A left-over staging folder that cannot be removed stops the install after
                      // Installing was reported.
                      write_file(staging_dir(data, "1.1.0") / "partial", "x");
                      platform::set_folder_op_hook(
                          fail_op(platform::FolderOp::Remove, staging_dir(data, "1.1.0")));
                    },
                    [](const Manifest&, const Manifest&, const fs::path& data) {
                      return fmt::format("{}: {}", staging_dir(data, "1.1.0").string(), kBusy);
                    },
                    kInstalling},
        FailureCase{"ArchiveHoldsAFileTheListLacks", false,
                    [](Manifest& m, GameFeed& feed, const fs::path&) {
                      // The list drops readme.txt while the archive still holds it; the extra file
                      // is found while installing.
                      auto files = test::small_game("two");
                      files.erase("readme.txt");
                      m = with_other_list(feed, m, "no-readme", files);
                    },
                    text("unexpected file readme.txt"), kInstalling},
        FailureCase{"ListNamesAFileTheArchiveLacks", false,
                    [](Manifest& m, GameFeed& feed, const fs::path&) {
                      // A file named only in the list is found missing at Verifying, so all stages
                      // are reached.
                      auto files = test::small_game("two");
                      files["data/zz.pak"] = "not in the archive";
                      m = with_other_list(feed, m, "extra-file", files);
                    },
                    text("missing file data/zz.pak"), kAllStages},
        FailureCase{"VersionFolderCannotBeMovedAside", true,
                    [](Manifest&, GameFeed&, const fs::path& data) {
                      // In a repair the current folder must be moved aside before the fresh copy
                      // goes in; a failure there is reported as the folder being in use.
                      platform::set_folder_op_hook(
                          fail_op(platform::FolderOp::Rename, version_dir(data, "1.0.0")));
                    },
                    text("1.0.0 is in use (is the game running?): " + kBusy), kAllStages},
        FailureCase{"ActivationFailsOnRepair", true,
                    [](Manifest&, GameFeed&, const fs::path& data) {
                      platform::set_folder_op_hook(
                          fail_op(platform::FolderOp::Rename, staging_dir(data, "1.0.0")));
                    },
                    text("activating 1.0.0: " + kBusy), kAllStages},
        FailureCase{"ActivationFailsOnUpdate", false,
                    [](Manifest&, GameFeed&, const fs::path& data) {
                      platform::set_folder_op_hook(
                          fail_op(platform::FolderOp::Rename, staging_dir(data, "1.1.0")));
                    },
                    text("activating 1.1.0: " + kBusy), kAllStages},
        FailureCase{"StateCannotBeWrittenOnUpdate", false,
                    [](Manifest&, GameFeed&, const fs::path& data) {
                      // A folder at the place of the state file's temporary copy makes the save
                      // fail after the new folder was activated; the row expects 1.0.0 and the
                      // state left as they were.
                      write_file(data / "state.json.tmp" / "blocker", "");
                    },
                    [](const Manifest&, const Manifest&, const fs::path& data) {
                      return "writing state.json: " +
                             text_of(save_installed_state(state_path(data), InstalledState{}));
                    },
                    kAllStages},
        FailureCase{"StateCannotBeWrittenOnRepair", true,
                    [](Manifest&, GameFeed&, const fs::path& data) {
                      write_file(data / "state.json.tmp" / "blocker", "");
                    },
                    [](const Manifest&, const Manifest&, const fs::path& data) {
                      return "writing state.json: " +
                             text_of(save_installed_state(state_path(data), InstalledState{}));
                    },
                    kAllStages}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A server that packs the file list or the archive in a transfer coding (a few MB on the wire
// for gigabytes unpacked) is refused as soon as its head arrives; the disk stays as it was, apart
// from the downloads folder that an install empties before its download.
TEST_F(InstallTest, TransferCodedBombsEndTheInstallWithTheDiskUnchanged) {
  auto v1 = test::small_game("one");
  ASSERT_TRUE(install(feed_.publish("1.0.0", v1)).result.has_value());
  const Manifest published = feed_.publish("1.1.0", test::small_game("two"));
  test::FaultServer hostile;
  // 256 << 20 is 268,435,456 zero bytes, compressed and sent with "gzip, chunked" as its transfer
  // coding.
  const auto bomb = test::FaultResponse::chunked({"Transfer-Encoding: gzip, chunked"},
                                                 test::gzip_of_zeros(std::uint64_t{256} << 20));
  hostile.set("/1.1.0.files.json", bomb);
  hostile.set("/1.1.0.zip", bomb);
  struct Row {
    std::string name;
    std::function<void(Asset&)> arrange;
    std::string url;
    std::vector<InstallStage> stages;
  } rows[] = {
      {"file list", [&](Asset& a) { a.files_url = hostile.url("/1.1.0.files.json"); },
       hostile.url("/1.1.0.files.json"), {}},
      {"archive", [&](Asset& a) { a.url = hostile.url("/1.1.0.zip"); }, hostile.url("/1.1.0.zip"),
       {InstallStage::Downloading}},
  };
  auto without_downloads = [](Snapshot s) {
    // The prefix "downloads" without a slash also drops the folder itself, since the install may
    // create or empty it.
    std::erase_if(s, [](const auto& e) { return e.first.starts_with("downloads"); });
    return s;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Manifest offered = published;
    row.arrange(asset_of(offered));
    Snapshot before = snapshot(data());
    Outcome outcome = install(offered);
    ASSERT_FALSE(outcome.result.has_value());
    // The refusal names the address and the coding, before any body is decoded.
    EXPECT_EQ(outcome.result.error(), row.url + ": transfer coding gzip refused");
    EXPECT_EQ(outcome.stages, row.stages);
    EXPECT_EQ(without_downloads(snapshot(data())), without_downloads(before));
    // The downloads folder is either absent or empty.
    EXPECT_TRUE(!fs::exists(downloads_dir(data())) || fs::is_empty(downloads_dir(data())));
  }
  expect_installed("1.0.0", v1);
}

TEST_F(InstallTest, DataFolderThatCannotBeMadeEndsTheInstall) {
  Manifest m1 = feed_.publish("1.0.0", test::small_game("one"));
  // The data folder path points at a plain file, so no folder can be made there.
  LauncherSettings settings = test::install_settings(data_.path() / "file");
  write_file(settings.data_dir, "a file where the data folder should be");
  std::vector<InstallStage> stages;
  auto result = install_game_version(settings, *settings.http_client,
                                     InstallJob{m1, std::string(kPlatform), "stable", false},
                                     [&](InstallStage s) { stages.push_back(s); },
                                     [](const DownloadProgress&) {});
  ASSERT_FALSE(result.has_value());
  // The change lock in the data folder is taken first.
  EXPECT_EQ(result.error(), fmt::format("{}: {}", settings.data_dir.string(),
                                        platform::system_error_text(ENOTDIR)));
  // No stage is reached, and the file standing in the way keeps its content.
  EXPECT_TRUE(stages.empty());
  EXPECT_EQ(read_file(settings.data_dir), "a file where the data folder should be");
}

}  // namespace
}  // namespace qlm
