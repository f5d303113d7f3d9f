// Removals never leave the data folder's file system: a folder or file mounted below what is
// removed (a bind mount of the user's own files, say) stays in place with its content, and the
// removal reports it as it reports any removal that failed. Real mounts; they need root.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

#include "platform/folders.h"
#include "platform/listing.h"
#include "platform/mounts_linux.h"
#include "tests/support/mounts.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/install.h"
#include "zo_launcher/settings.h"
#include "zo_launcher/system_integration.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedMount;
using test::TempDir;
using test::write_file;

constexpr const char* kBusy = "Device or resource busy (os error 16)";

// A folder outside the tree being removed, with the user's file in it.
struct Outside {
  explicit Outside(const fs::path& path) : dir(path) { write_file(dir / "keep.txt", "mine"); }
  void expect_untouched(const std::string& what) const {
    EXPECT_EQ(read_file(dir / "keep.txt"), "mine") << what << ": the mounted content is gone";
  }
  fs::path dir;
};

TEST(RemoveTree, NeverEntersAMountPointAndLeavesItInPlace) {
  if (auto why = test::mounting_unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    const char* mount_point;  // below the removed folder "tree"; "" for the folder itself
    bool file;
  };
  const Case cases[] = {
      {"a folder deep below", "a/b/saves", false},
      {"a bind-mounted file", "a/config.ini", true},
      {"the folder itself", "", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Outside outside(dir.path() / "outside");
    const fs::path tree = dir.path() / "tree";
    write_file(tree / "a" / "b" / "data.pak", "data");
    write_file(tree / "top.txt", "top");
    const fs::path point = std::string(c.mount_point).empty() ? tree : tree / c.mount_point;
    if (c.file) {
      write_file(point, "");
    } else {
      fs::create_directories(point);
    }
    auto mount = ScopedMount::bind(c.file ? outside.dir / "keep.txt" : outside.dir, point);
    if (!mount.mounted()) GTEST_SKIP() << "mounting is not permitted here: " << mount.error();

    auto removed = platform::remove_tree(tree);
    ASSERT_FALSE(removed) << c.what;
    EXPECT_EQ(removed.error(), kBusy) << c.what;
    EXPECT_EQ(read_file(c.file ? point : point / "keep.txt"), "mine") << c.what << ": the mount stays";
    EXPECT_EQ(platform::entry_kind(point), platform::EntryKind::Other) << c.what << ": a mount point is a link";
    if (point != tree) {
      EXPECT_FALSE(fs::exists(tree / "a" / "b" / "data.pak")) << c.what << ": the rest goes";
      EXPECT_FALSE(fs::exists(tree / "top.txt")) << c.what;
    } else {
      EXPECT_TRUE(fs::exists(tree / "keep.txt")) << c.what << ": nothing is entered";
    }
    outside.expect_untouched(c.what);
  }
}

// Every removal of the install, the recovery, the pruning and the uninstall, each with the user's
// folder bind-mounted below the game folder.
TEST(Removals, ABindMountBelowTheGameFolderSurvivesEveryRemoval) {
  if (auto why = test::mounting_unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    std::string folder;  // below data/game: the folder that the operation removes
    std::function<void(const LauncherSettings&)> remove;
  };
  const Case cases[] = {
      {"pruning", "1.0.0",
       [](const LauncherSettings& s) {
         auto removed = prune_folder(s.data_dir / "game", {"1.1.0"});
         EXPECT_EQ(removed, std::vector<std::string>{}) << "a folder that stays is not reported removed";
       }},
      {"the uninstall", "1.0.0",
       [](const LauncherSettings& s) { EXPECT_TRUE(run_uninstall(s)); }},
      {"recovery of a staging folder", staging_dir("", "1.2.0").filename().string(),
       [](const LauncherSettings& s) { recover_interrupted_install(s); }},
      {"the install's clean-up list", staging_dir("", "1.2.0").filename().string(),
       [](const LauncherSettings& s) {
         TempPaths temp;
         temp.add(staging_dir(s.data_dir, "1.2.0"));
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    // The uninstall also removes the user's shortcuts: those of a home made for the test.
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_DESKTOP_DIR", "XDG_CONFIG_HOME"}) ::unsetenv(name);
    LauncherSettings settings;
    settings.data_dir = dir.path() / "data";
    settings.platform = "linux-x86_64";
    settings.channel = "stable";
    const fs::path folder = settings.data_dir / "game" / c.folder;
    write_file(folder / "zo_client", "client");
    write_file(settings.data_dir / "game" / "1.1.0" / "zo_client", "client");
    fs::create_directories(folder / "saves");
    Outside outside(dir.path() / "outside");
    auto mount = ScopedMount::bind(outside.dir, folder / "saves");
    if (!mount.mounted()) GTEST_SKIP() << "mounting is not permitted here: " << mount.error();

    c.remove(settings);
    EXPECT_EQ(read_file(folder / "saves" / "keep.txt"), "mine") << c.what << ": the mount stays";
    EXPECT_FALSE(fs::exists(folder / "zo_client")) << c.what << ": everything else goes";
    outside.expect_untouched(c.what);
  }
}

// An overlay whose layers sit on different file systems (the lower one on the build folder's,
// the upper one on a tmpfs) reports the layer's device for each plain file: that makes no file a
// mount point, so such a tree is listed as files and folders and removed whole.
TEST(RemoveTree, AnOverlayTreeIsListedAndRemovedLikeAnyOther) {
  if (auto why = test::mounting_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  TempDir lower_parent(test::binary_dir());  // on the build folder's file system
  const fs::path lower = lower_parent.path() / "lower";
  write_file(lower / "old" / "from-lower.pak", "lower");
  const fs::path layers = dir.path() / "layers";
  const fs::path merged = dir.path() / "merged";
  fs::create_directories(layers);
  fs::create_directories(merged);
  auto tmpfs = ScopedMount::tmpfs(layers);
  if (!tmpfs.mounted()) GTEST_SKIP() << "mounting is not permitted here: " << tmpfs.error();
  fs::create_directories(layers / "upper");
  fs::create_directories(layers / "work");
  auto overlay = ScopedMount::overlay(lower, layers / "upper", layers / "work", merged);
  if (!overlay.mounted()) GTEST_SKIP() << "overlay mounts are not permitted here: " << overlay.error();
  write_file(merged / "old" / "new.pak", "upper");

  auto listing = platform::FolderListing::open(merged / "old");
  ASSERT_TRUE(listing) << listing.error();
  std::vector<std::pair<std::string, platform::ListedKind>> seen;
  while (true) {
    auto next = listing->next();
    ASSERT_TRUE(next) << next.error();
    if (!*next) break;
    seen.emplace_back((*next)->name, (*next)->kind);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, platform::ListedKind>>{
                      {"from-lower.pak", platform::ListedKind::File}, {"new.pak", platform::ListedKind::File}}));

  auto removed = platform::remove_tree(merged / "old");
  EXPECT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(merged / "old"));
  EXPECT_TRUE(fs::exists(lower / "old" / "from-lower.pak")) << "the lower layer is never written";
}

// Kernels before 5.8 report no mount id: there a device that differs from the folder's is
// checked against the system's mount table, whose paths escape blanks and the like.
TEST(MountTable, ConfirmsMountPointsByTheirPath) {
  if (auto why = test::mounting_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path point = dir.path() / "with blank\tand tab";
  fs::create_directories(point);
  fs::create_directories(dir.path() / "source");
  auto mount = ScopedMount::bind(dir.path() / "source", point);
  if (!mount.mounted()) GTEST_SKIP() << "mounting is not permitted here: " << mount.error();
  EXPECT_EQ(platform::mounts::listed_as_mount_point(point.string()), true);
  EXPECT_EQ(platform::mounts::listed_as_mount_point(point.string() + "/"), true);
  EXPECT_EQ(platform::mounts::listed_as_mount_point((dir.path() / "source").string()), false);
  EXPECT_EQ(platform::mounts::listed_as_mount_point(dir.path().string()), false);
}

}  // namespace
}  // namespace qlm
