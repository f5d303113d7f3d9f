// Local records and markers: only a regular file within the record bound is read, a pipe, a
// device, a folder or an oversized file reads as a damaged one without any wait, and no write of
// a record waits on a pipe or reaches a device.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/install.h"
#include "zo_launcher/settings.h"
#include "zo_launcher/single.h"
#include "zo_launcher/state.h"
#include "zo_launcher/update_check.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using platform::kRecordReadLimit;
using test::OddFile;

std::string refusal(const fs::path& path, OddFile kind) {
  switch (kind) {
    case OddFile::Folder:
      return fmt::format("{}: {}", path.string(), platform::system_error_text(EISDIR));
    case OddFile::Oversized:
      return path.string() + ": larger than 16777216 bytes";
    default:
      return path.string() + ": not a regular file";
  }
}

TEST(LocalRecords, OnlyRegularFilesWithinTheBoundAreRead) {
  test::TempDir dir;
  for (OddFile kind : test::kOddFiles) {
    SCOPED_TRACE(test::odd_file_name(kind));
    const fs::path path = dir.path() / test::odd_file_name(kind);
    test::make_odd_file(path, kind, kRecordReadLimit + 1);
    auto read = platform::read_file_if_exists(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), refusal(path, kind));
  }
  const fs::path exact = dir.path() / "exact";
  test::make_odd_file(exact, OddFile::Oversized, kRecordReadLimit);
  auto read = platform::read_file_if_exists(exact);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->size(), kRecordReadLimit);
  for (const fs::path& missing : {dir.path() / "missing", dir.path() / "exact" / "below a file"}) {
    auto none = platform::read_file_if_exists(missing);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_FALSE(none->has_value());
  }
}

// Each reader takes an odd entry as it takes a damaged file, and leaves it where it is.
TEST(LocalRecords, ReadersTakeAnOddFileAsDamaged) {
  for (OddFile kind : test::kOddFiles) {
    SCOPED_TRACE(test::odd_file_name(kind));
    test::TempDir dir;
    LauncherSettings settings;
    settings.data_dir = dir.path() / "Quellmoor";
    for (const fs::path& path :
         {state_path(settings.data_dir), news_cache_path(settings.data_dir),
          game_lock_path(settings.data_dir), settings.data_dir / "launcher.pid"}) {
      test::make_odd_file(path, kind, kRecordReadLimit + 1);
    }
    auto state = load_installed_state(state_path(settings.data_dir));
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), refusal(state_path(settings.data_dir), kind));
    EXPECT_TRUE(load_news_cache(settings.data_dir).items.empty());
    EXPECT_FALSE(is_game_running(settings));
    EXPECT_FALSE(ask_running_instance(settings.data_dir, std::chrono::seconds(3)));
    for (const char* name : {"state.json", "news-cache.json", "game.lock", "launcher.pid"}) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(settings.data_dir / name))) << name;
    }
  }
}

TEST(LocalRecords, WritesNeverWaitOnAPipeNorReachADevice) {
  test::TempDir dir;
  struct stat before {};
  ASSERT_EQ(::stat("/dev/zero", &before), 0);
  for (OddFile kind : {OddFile::Fifo, OddFile::LinkToDevZero, OddFile::Folder}) {
    SCOPED_TRACE(test::odd_file_name(kind));
    const fs::path path = dir.path() / test::odd_file_name(kind);
    test::make_odd_file(path, kind);
    auto written = platform::write_whole_file(path, "1234", 0600, false);
    ASSERT_FALSE(written.has_value());
    const std::string expected = kind == OddFile::Fifo     ? platform::system_error_text(ENXIO)
                                 : kind == OddFile::Folder ? platform::system_error_text(EISDIR)
                                                           : "not a regular file";
    EXPECT_EQ(written.error(), expected);
    if (kind == OddFile::Fifo) {  // the log's appends do not wait either
      auto appended = platform::append_record(path, "a line\n");
      ASSERT_FALSE(appended.has_value());
      EXPECT_EQ(appended.error(), path.string() + ": " + platform::system_error_text(ENXIO));
    }
  }
  struct stat after {};
  ASSERT_EQ(::stat("/dev/zero", &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode) << "the device keeps its mode";

  // The game lock is written the same way (its failure is ignored): no wait on the pipe.
  LauncherSettings settings;
  settings.data_dir = dir.path() / "Quellmoor";
  test::make_odd_file(game_lock_path(settings.data_dir), OddFile::Fifo);
  write_game_lock(settings, 4242);
  EXPECT_EQ(fs::symlink_status(game_lock_path(settings.data_dir)).type(), fs::file_type::fifo);
}

}  // namespace
}  // namespace qlm
