// The built launcher on ordinary Linux set-ups that the data folder's place can make unusual: a
// data folder on an overlay file system, relative folder variables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/mounts.h"

namespace qlm::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Lines = std::vector<std::string>;

const Lines kFirstInstall = {"launcher 0.1.0 channel stable platform linux-x86_64",
                             "launcher up to date",
                             "installing game 1.0.0 (installed: none)",
                             "  Downloading",
                             "  Installing",
                             "  Verifying",
                             "installed game 1.0.0",
                             "started game (pid N) with server 127.0.0.1:4100"};

dev_t device_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_dev;
}

// A data folder on an overlay whose layers sit on different file systems: the install verifies
// and the game starts; a folder the user bind-mounted into the game folder survives the uninstall.
TEST(LinuxSetupsE2e, AnOverlayDataFolderInstallsStartsAndUninstallsAroundAMount) {
  if (auto why = test::mounting_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release({"--server", "127.0.0.1:4100"});
  User user(root.path() / "user");
  fs::create_directories(user.data_dir().parent_path());
  test::OverlayFolder overlay(user.data_dir().parent_path());
  if (!overlay.mounted()) GTEST_SKIP() << "overlay mounts are not permitted here: " << overlay.error();

  test::RunResult r = user.run({"--headless"}, {{"QLM_CLIENT_MODE", "exit:0"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(lines_of(r.out), kFirstInstall) << r.err;
  const fs::path version = user.data_dir() / "game" / "1.0.0";
  EXPECT_NE(device_of(version / "zo_client"), device_of(version))
      << "the overlay should report the layer's device for a plain file";

  // The user's saves, bind-mounted into the game folder, stay with the mount.
  const fs::path outside = root.path() / "saves";
  test::write_file(outside / "slot1.sav", "progress");
  fs::create_directories(version / "saves");
  {
    auto saves = test::ScopedMount::bind(outside, version / "saves");
    if (!saves.mounted()) GTEST_SKIP() << "mounting is not permitted here: " << saves.error();
    test::RunResult removed = user.run({"--uninstall"});
    EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    EXPECT_EQ(test::read_file(version / "saves" / "slot1.sav"), "progress") << "the mount stays in place";
    EXPECT_FALSE(fs::exists(version / "zo_client"));
    EXPECT_FALSE(fs::exists(user.data_dir() / "state.json"));
  }
  EXPECT_EQ(test::read_file(outside / "slot1.sav"), "progress");
}

// A relative LOCALAPPDATA or XDG_DATA_HOME names no folder (the XDG base-directory rules): the
// next source, ~/.local/share, holds the data, and the game starts from there.
TEST(LinuxSetupsE2e, RelativeDataFolderVariablesCountAsUnset) {
  test::TempDir root;
  Feed feed(root.path() / "feed");
  feed.serve_first_release({"--server", "127.0.0.1:4100"});
  User local(root.path() / "local"), xdg(root.path() / "xdg");
  auto results = run_together({
      [&] { return local.run({"--headless"}, {{"LOCALAPPDATA", "rel"}, {"QLM_CLIENT_MODE", "exit:0"}}); },
      [&] {
        return xdg.run({"--headless"},
                       {{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", "rel"}, {"QLM_CLIENT_MODE", "exit:0"}});
      },
  });
  for (std::size_t i = 0; i < results.size(); ++i) {
    const User& user = i == 0 ? local : xdg;
    const test::RunResult& r = results[i];
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(lines_of(r.out), kFirstInstall) << r.err;
    const fs::path data = user.home() / ".local" / "share" / "Quellmoor";
    EXPECT_TRUE(fs::is_regular_file(data / "game" / "1.0.0" / "zo_client")) << data;
    EXPECT_THAT(test::read_file(data / "zo_client.log"), ::testing::HasSubstr("zo_client args:"));
    EXPECT_FALSE(fs::exists(user.home().parent_path() / "rel")) << "nothing relative to the working folder";
  }
}

}  // namespace
}  // namespace qlm::e2e
