// The game update check against a real signed feed on nginx, with real state and cache files.
#include "zo_launcher/update_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/archives.h"
#include "tests/support/fault_server.h"
#include "tests/support/https_server.h"
#include "tests/support/signing.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/fetch.h"
#include "zo_launcher/settings.h"
#include "zo_launcher/state.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same platform key is used in the settings and in the list's platforms object, so a list made
// with has_download matches this launcher.
constexpr std::string_view kPlatform = "linux-x86_64";
// A fixed 64-hex-digit value for both sha256 fields. No file these fields point to is ever
// published in these tests.
constexpr std::string_view kDigest =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// What a published game list holds, beyond its version and time.
struct ListSpec {
  // Defaults for a valid game list. server and min_launcher are left out of the JSON when they are
  // nullopt.
  std::string version = "1.0.0";
  std::uint64_t published = 1700000000;
  std::optional<std::string> server;
  std::optional<std::string> min_launcher;
  bool has_download = true;
  std::string news = R"([{"date": "2026-01-01", "text": "Hello"}])";
  std::string kind = "game";
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  // server_ is declared after feed_ and built from feed_.path(), so the signed lists written into
  // feed_ are what the check downloads. The 50 ms retry pause keeps the failing-fetch tests short.
  UpdateCheckTest() {
    settings_.data_dir = data_.path() / "Quellmoor";
    settings_.feed_url = server_.base_url();
    settings_.channel = "stable";
    settings_.platform = std::string(kPlatform);
    settings_.release_keys = test::release_keys();
    settings_.exe_path = data_.path() / "Quellmoor";
    settings_.retry_pause = 50ms;
    settings_.http_client = test::make_test_client();
  }

  // Doubled braces are fmt's escapes for literal braces. Each optional key ends with ", " so it
  // fits in front of "news". With has_download false the platforms object is empty.
  std::string list_json(const ListSpec& s) const {
    std::string base = server_.base_url();
    std::string platforms =
        s.has_download
            ? fmt::format(R"({{"{}": {{"url": "{}/files/game-{}.zip", "size": 10, "sha256": "{}",
                             "files_url": "{}/files/game-{}.files.json", "files_sha256": "{}"}}}})",
                          kPlatform, base, s.version, kDigest, base, s.version, kDigest)
            : std::string("{}");
    std::string extra;
    if (s.server) extra += fmt::format(R"("server": "{}", )", *s.server);
    if (s.min_launcher) extra += fmt::format(R"("min_launcher": "{}", )", *s.min_launcher);
    return fmt::format(R"({{"schema": 1, "kind": "{}", "channel": "stable", "version": "{}",
  "published_unix": {}, {}"news": {}, "platforms": {}}})",
                       s.kind, s.version, s.published, extra, s.news, platforms);
  }

  // Publishes a list of the `kind` feed, signed by the minisign tool with key1.
  void publish(const ListSpec& s) {
    // The list goes to stable/<kind>.json under the served folder. Publishing again overwrites
    // both the list and its signature.
    fs::path list = feed_.path() / "stable" / (s.kind + ".json");
    test::write_file(list, list_json(s));
    test::sign_file(list, 1, signed_comment(s.kind, "stable", s.version, s.published));
  }

  // A usable installed version: "state.json" names it and its folder holds the client.
  void install(std::string_view version, std::optional<Seen> seen = std::nullopt) {
    // A failing ASSERT here returns from install() only, not from the test that called it.
    InstalledState state;
    state.current_version = std::string(version);
    if (seen) state.highest_seen["game/stable"] = *seen;
    ASSERT_TRUE(save_installed_state(state_path(), state).has_value());
    test::write_file(version_dir(settings_.data_dir, version) / client_exe_name(kPlatform),
                     "client");
  }

  fs::path state_path() const { return qlm::state_path(settings_.data_dir); }
  fs::path cache_path() const { return news_cache_path(settings_.data_dir); }
  std::string log() const { return test::read_file(log_path(settings_.data_dir)); }
  InstalledState state() const { return load_installed_state(state_path()).value(); }

  test::TempDir feed_;
  test::HttpsServer server_{feed_.path()};
  test::TempDir data_;
  LauncherSettings settings_;
};

template <class T>
const T& as(const CheckOutcome& outcome) {
  // A wrong outcome throws with the variant's index instead of dereferencing a null pointer, so
  // gtest reports it as a failure.
  const T* value = std::get_if<T>(&outcome.value);
  if (value == nullptr)
    throw std::runtime_error(fmt::format("outcome is variant {}", outcome.value.index()));
  return *value;
}

// No list is published, so the server answers 404. The outcome is Offline, still reporting the
// installed version, and the check writes no file and exactly one log line.
TEST_F(UpdateCheckTest, UnreachableFeedIsOfflineAndChangesNoFile) {
  install("1.0.0");
  std::string state_before = test::read_file(state_path());
  auto outcome = check_game_update(settings_);
  const auto& offline = as<CheckOutcome::Offline>(outcome);
  std::string url = server_.url("/stable/game.json");
  EXPECT_EQ(offline.error, url + ": server answered 404 Not Found");
  EXPECT_EQ(offline.installed_version, "1.0.0");
  EXPECT_EQ(test::read_file(state_path()), state_before);
  EXPECT_FALSE(fs::exists(cache_path()));
  EXPECT_NE(log().find("game update list: " + url + ": server answered 404 Not Found\n"),
            std::string::npos)
      << log();
  std::string text = log();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(UpdateCheckTest, TransferCodedBombAsTheListIsOfflineAndChangesNoFile) {
  install("1.0.0");
  std::string state_before = test::read_file(state_path());
  test::FaultServer hostile;
  // The body is a gzip of 256 << 20 = 268435456 zero bytes, declared as a gzip transfer coding.
  // The fetch must refuse that coding by name rather than decode it.
  hostile.set("/stable/game.json",
              test::FaultResponse::chunked({"Transfer-Encoding: gzip, chunked"},
                                           test::gzip_of_zeros(std::uint64_t{256} << 20)));
  settings_.feed_url = hostile.url("");
  auto outcome = check_game_update(settings_);
  EXPECT_EQ(as<CheckOutcome::Offline>(outcome).error,
            hostile.url("/stable/game.json") + ": transfer coding gzip refused");
  EXPECT_EQ(test::read_file(state_path()), state_before);
  EXPECT_FALSE(fs::exists(cache_path()));
}

TEST_F(UpdateCheckTest, ListThatBreaksTheRulesIsOffline) {
  ListSpec s;
  // A server value without ":port" makes the whole signed list invalid, so nothing from it, the
  // news included, is kept.
  s.server = "no port here";
  publish(s);
  auto outcome = check_game_update(settings_);
  EXPECT_EQ(as<CheckOutcome::Offline>(outcome).error,
            "manifest is not valid: server no port here is not host:port");
  EXPECT_FALSE(as<CheckOutcome::Offline>(outcome).installed_version.has_value());
  EXPECT_FALSE(fs::exists(cache_path()));
  EXPECT_NE(log().find("game update list: manifest is not valid"), std::string::npos);
}

TEST_F(UpdateCheckTest, InstalledVersionAgainstTheList) {
  install("1.0.0", Seen{"1.0.0", 1700000000});
  struct Case {
    std::string version;
    std::uint64_t published;
    // Index 1 is UpToDate and index 2 is UpdateAvailable, matching the alternatives that as<>
    // reads below.
    std::size_t variant;
  } cases[] = {
      {"1.0.0", 1700000000, 1},       // same: up to date
      {"1.1.0-rc.1", 1700000100, 2},  // a pre-release of a higher version is newer
      {"2.0.0", 1700000200, 2},
  };
  for (const auto& c : cases) {
    ListSpec s;
    s.version = c.version;
    s.published = c.published;
    publish(s);
    auto outcome = check_game_update(settings_);
    ASSERT_EQ(outcome.value.index(), c.variant) << c.version;
    if (c.variant == 1) {
      EXPECT_EQ(as<CheckOutcome::UpToDate>(outcome).installed_version, "1.0.0");
    }
    if (c.variant == 2) {
      const auto& update = as<CheckOutcome::UpdateAvailable>(outcome);
      EXPECT_EQ(update.installed_version, "1.0.0");
      EXPECT_EQ(update.manifest.version, c.version);
      EXPECT_EQ(update.manifest.platforms.at(std::string(kPlatform)).size, 10u);
    }
  }
  // The guard was tested, never advanced.
  EXPECT_EQ(state().highest_seen.at("game/stable"), (Seen{"1.0.0", 1700000000}));
}

// The first check accepts the default list and records what was seen. The cache, state and log are
// then snapshotted to show that ignored lists touch none of them.
TEST_F(UpdateCheckTest, OlderListIsIgnoredAndKeepsTheEarlierNews) {
  install("1.0.0", Seen{"1.0.0", 1700000000});
  publish(ListSpec{});
  ASSERT_EQ(check_game_update(settings_).value.index(), 1u);
  std::string cache = test::read_file(cache_path());
  std::string state_before = test::read_file(state_path());
  std::string log_before = log();

  // The first pair has a lower version but a later time, and the second has the same version one
  // second earlier. Each alone is enough to refuse the list.
  for (auto [version, published] : {std::pair{"0.9.0", 1700000500ull}, {"1.0.0", 1699999999ull}}) {
    ListSpec old;
    old.version = version;
    old.published = published;
    old.news = R"([{"date": "old", "text": "old news"}])";
    old.server = "old.example:4000";
    publish(old);
    auto outcome = check_game_update(settings_);
    const auto& offline = as<CheckOutcome::Offline>(outcome);
    EXPECT_EQ(offline.error, fmt::format("ignored an older update list ({})", version));
    EXPECT_EQ(offline.installed_version, "1.0.0");
    EXPECT_EQ(test::read_file(cache_path()), cache);
    EXPECT_EQ(test::read_file(state_path()), state_before);
    EXPECT_EQ(log(), log_before);
  }

  // After a reset of the update check the same old list is accepted: nothing newer than the
  // installed version, so up to date.
  ASSERT_TRUE(reset_update_check(settings_).has_value());
  // After the reset nothing has been seen, so 0.9.0 is accepted, and being lower than the
  // installed 1.0.0 it means up to date.
  ListSpec old;
  old.version = "0.9.0";
  publish(old);
  EXPECT_EQ(as<CheckOutcome::UpToDate>(check_game_update(settings_)).installed_version, "1.0.0");
}

TEST_F(UpdateCheckTest, EveryAcceptedListRewritesTheNewsCache) {
  ListSpec s;
  // The raw string holds JSON's \n escape, a real newline once parsed. The expected cache drops it
  // ("linebreak"), and the item without a link gets nullopt.
  s.news = R"([{"date": "d1", "text": "t1", "link": "https://play-quellmoor.example/n"},
               {"date": "d2", "text": "line\nbreak"}])";
  publish(s);
  ASSERT_EQ(check_game_update(settings_).value.index(), 2u);  // nothing installed
  NewsCache expected{
      1700000000,
      {{"d1", "t1", "https://play-quellmoor.example/n"}, {"d2", "linebreak", std::nullopt}}};
  EXPECT_EQ(test::read_file(cache_path()), write_pretty_json(expected));
  EXPECT_EQ(load_news_cache(settings_.data_dir), expected);

  // The same list again passes the guard again and writes the cache again.
  test::write_file(cache_path(), "damaged");
  // A list equal to the one seen passes the guard again, so the damaged cache is rewritten.
  ASSERT_EQ(check_game_update(settings_).value.index(), 2u);
  EXPECT_EQ(test::read_file(cache_path()), write_pretty_json(expected));
}

TEST_F(UpdateCheckTest, ListWithoutNewsGivesAnEmptyItemList) {
  ListSpec s;
  s.news = "[]";
  s.published = 1700000042;
  publish(s);
  (void)check_game_update(settings_);
  EXPECT_EQ(test::read_file(cache_path()), write_pretty_json(NewsCache{1700000042, {}}));
  EXPECT_NE(test::read_file(cache_path()).find("\"items\""), std::string::npos);
}

TEST_F(UpdateCheckTest, LastServerIsWrittenOnlyWhenItChanges) {
  // A state in a form the launcher never writes shows whether it was saved again.
  auto write_compact_state = [&](std::string_view last_server) {
    // The compact JSON differs from what the launcher writes, so any save changes the file's text,
    // even when the values stay the same.
    test::write_file(state_path(), fmt::format(R"({{"last_server":{}}})", last_server));
  };
  struct Case {
    const char* stored;
    std::optional<std::string> listed;
    bool rewritten;
  } cases[] = {
      {R"("eu.example:4000")", "eu.example:4000", false},
      {R"("eu.example:4000")", std::nullopt, false},
      {R"("eu.example:4000")", "us.example:4000", true},
      {"null", "us.example:4000", true},
  };
  for (const auto& c : cases) {
    write_compact_state(c.stored);
    std::string before = test::read_file(state_path());
    ListSpec s;
    s.server = c.listed;
    publish(s);
    (void)check_game_update(settings_);
    if (c.rewritten) {
      EXPECT_EQ(state().last_server, c.listed);
      EXPECT_NE(test::read_file(state_path()), before);
    } else {
      EXPECT_EQ(test::read_file(state_path()), before) << c.stored;
    }
  }
}

TEST_F(UpdateCheckTest, UnreadableStateIsTreatedAsEmpty) {
  // State that is not JSON is read as an empty record. After the check, the state holds only the
  // listed server.
  test::write_file(state_path(), "not json");
  ListSpec s;
  s.server = "eu.example:4000";
  publish(s);
  auto outcome = check_game_update(settings_);
  EXPECT_FALSE(as<CheckOutcome::UpdateAvailable>(outcome).installed_version.has_value());
  InstalledState expected;
  expected.last_server = "eu.example:4000";
  EXPECT_EQ(state(), expected);
}

TEST_F(UpdateCheckTest, MinimumLauncherVersion) {
  struct Case {
    const char* min_launcher;
    bool too_old;
  } cases[] = {{"0.0.9", false}, {"0.1.0", false}, {"0.1.1", true}, {"0.2.0", true}};
  for (const auto& c : cases) {
    // The cache is removed on each pass, so its existence afterwards shows this pass wrote it.
    fs::remove(cache_path());
    ListSpec s;
    s.version = "3.0.0";
    s.min_launcher = c.min_launcher;
    // The third character of the version picks the server: "one" for 0.1.0 and 0.1.1, "two" for
    // 0.0.9 and 0.2.0, so the stored server changes on most passes.
    s.server = fmt::format("{}.example:4000", c.min_launcher[2] == '1' ? "one" : "two");
    publish(s);
    auto outcome = check_game_update(settings_);  // nothing installed, a newer game offered
    if (c.too_old) {
      EXPECT_EQ(as<CheckOutcome::LauncherTooOld>(outcome).needed_version, c.min_launcher);
    } else {
      EXPECT_EQ(outcome.value.index(), 2u) << c.min_launcher;
    }
    // The news and the server were kept before the launcher's version was looked at.
    EXPECT_TRUE(fs::exists(cache_path()));
    EXPECT_EQ(state().last_server, s.server);
  }
}

// A list without this platform gives CheckFailed when nothing is installed. Once a version is
// installed, the same list gives UpToDate.
TEST_F(UpdateCheckTest, NoDownloadForThisPlatform) {
  ListSpec s;
  s.has_download = false;
  publish(s);
  auto failed = check_game_update(settings_);
  EXPECT_EQ(as<CheckOutcome::CheckFailed>(failed).message,
            "There's no download for this computer yet.");
  EXPECT_NE(log().find("no download for linux-x86_64 in the update list\n"), std::string::npos);

  install("0.5.0");
  EXPECT_EQ(as<CheckOutcome::UpToDate>(check_game_update(settings_)).installed_version, "0.5.0");
}

TEST_F(UpdateCheckTest, InstalledVersionWithoutItsClientCountsAsNothing) {
  install("1.0.0");
  // With its client file removed, the version that state.json names no longer counts as installed.
  fs::remove(version_dir(settings_.data_dir, "1.0.0") / client_exe_name(kPlatform));
  publish(ListSpec{});
  auto outcome = check_game_update(settings_);
  EXPECT_FALSE(as<CheckOutcome::UpdateAvailable>(outcome).installed_version.has_value());
}

TEST_F(UpdateCheckTest, FetchManifestOfTheLauncherFeed) {
  ListSpec s;
  s.kind = "launcher";
  s.version = "0.2.0";
  publish(s);
  // The launcher feed is read from stable/launcher.json. game.json was never published, so the
  // game feed answers 404.
  auto manifest = fetch_manifest(settings_, FeedKind::Launcher);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->kind, "launcher");
  EXPECT_EQ(manifest->version, "0.2.0");
  // The game feed is another file.
  auto game = fetch_manifest(settings_, FeedKind::Game);
  ASSERT_FALSE(game.has_value());
  EXPECT_EQ(game.error(), server_.url("/stable/game.json") + ": server answered 404 Not Found");
}

TEST_F(UpdateCheckTest, ResetKeepsEverythingButTheSeenReleases) {
  InstalledState s;
  s.current_version = "1.0.0";
  s.last_server = "eu.example:4000";
  s.highest_seen["game/stable"] = Seen{"1.0.0", 5};
  s.highest_seen["launcher/stable"] = Seen{"0.1.0", 5};
  ASSERT_TRUE(save_installed_state(state_path(), s).has_value());
  ASSERT_TRUE(reset_update_check(settings_).has_value());
  // Only highest_seen is cleared by the reset. The version, the server and every other field stay.
  s.highest_seen.clear();
  EXPECT_EQ(state(), s);
}

TEST_F(UpdateCheckTest, ResetWithoutStateWritesTheEmptyRecord) {
  ASSERT_TRUE(reset_update_check(settings_).has_value());
  EXPECT_EQ(test::read_file(state_path()), write_pretty_json(InstalledState{}));
}

TEST_F(UpdateCheckTest, ResetThatCannotSaveKeepsTheOldState) {
  InstalledState s;
  s.highest_seen["game/stable"] = Seen{"1.0.0", 5};
  ASSERT_TRUE(save_installed_state(state_path(), s).has_value());
  std::string before = test::read_file(state_path());
  // A folder where the temporary state file must go makes the save fail, and the reset must report
  // it and leave state.json as it was.
  fs::create_directories(settings_.data_dir /
                         "state.json.tmp");  // the temporary file cannot be made
  auto reset = reset_update_check(settings_);
  ASSERT_FALSE(reset.has_value());
  EXPECT_FALSE(reset.error().empty());
  EXPECT_EQ(test::read_file(state_path()), before);
}

TEST_F(UpdateCheckTest, NewsCacheReading) {
  // A missing file, an empty object, text that is not JSON and a cut-short document all give the
  // empty cache. Unknown fields inside and beside the items are ignored.
  EXPECT_EQ(load_news_cache(settings_.data_dir), NewsCache{});  // missing
  struct Case {
    std::string text;
    NewsCache expected;
  } cases[] = {
      {"{}", NewsCache{}},
      {"not json", NewsCache{}},
      {R"({"published_unix": 7, "items": [{"date": "d", "text": "t", "link": null})",
       NewsCache{}},  // cut short
      {R"({"published_unix": 7, "items": [{"date": "d", "text": "t", "link": null, "x": 1}], "more": [1]})",
       NewsCache{7, {{"d", "t", std::nullopt}}}},
      {write_pretty_json(NewsCache{9, {{"a", "b", "https://play-quellmoor.example/"}}}),
       NewsCache{9, {{"a", "b", "https://play-quellmoor.example/"}}}},
  };
  for (const auto& c : cases) {
    test::write_file(cache_path(), c.text);
    EXPECT_EQ(load_news_cache(settings_.data_dir), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace qlm
