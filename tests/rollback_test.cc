/*
 * Tests the rollback guard and the installed-state bookkeeping. `seen_key` joins a feed kind word
 * and a channel into the key under which `highest_seen` stores the best release seen for that
 * feed. `is_older_than_seen` compares an offered version and publish time against that entry, and
 * `note_seen` replaces the entry only when the offer is not older. `kept_versions` lists the
 * current and previous versions. `state_after_install` returns a new state and leaves its input
 * untouched, so a caller records the installed release with `note_seen` as a separate step.
 */
#include "zo_launcher/rollback.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qlm {
namespace {

// Keys in the exact form `seen_key` builds, so tests can fill `highest_seen` directly.
const std::string kGame = "game/stable";
const std::string kLauncher = "launcher/stable";

// Builds a state whose only entry is `key`, so each case starts from exactly one stored release.
InstalledState with_seen(const std::string& key, std::string version, std::uint64_t published) {
  InstalledState state;
  state.highest_seen[key] = Seen{std::move(version), published};
  return state;
}

TEST(SeenKey, IsTheKindWordASlashAndTheChannel) {
  EXPECT_EQ(seen_key(FeedKind::Game, "stable"), "game/stable");
  EXPECT_EQ(seen_key(FeedKind::Launcher, "stable"), "launcher/stable");
  EXPECT_EQ(seen_key(FeedKind::Game, "Beta"), "game/Beta");
}

TEST(RollbackGuard, RefusesListsBehindTheHighestSeenRelease) {
  struct Case {
    std::string stored;
    std::uint64_t stored_at;
    std::string offered;
    std::uint64_t offered_at;
    bool older;
  };
  // An offer is older when it was published earlier or its version ranks lower. For example,
  // 1.3.0@99 against 1.2.0@100 is older because of its time alone, and 1.1.9@200 is older because
  // of its version alone. Numeric pre-release fields compare as numbers (rc.2 < rc.10), a shorter
  // field list ranks lower (alpha < alpha.1), and words compare as text (alpha.beta < beta). The
  // two largest 64-bit times show the time comparison does not wrap.
  const Case cases[] = {
      {"1.2.0", 100, "1.2.0", 100, false},
      {"1.2.0", 100, "1.2.0", 99, true},
      {"1.2.0", 100, "1.2.0", 101, false},
      {"1.2.0", 100, "1.3.0", 99, true},  // a higher version published earlier
      {"1.2.0", 100, "1.3.0", 100, false},
      {"1.2.0", 100, "1.1.9", 200, true},
      {"1.2.0", 100, "0.0.0", 0, true},
      {"1.0.0", 100, "1.0.0-rc.1", 100, true},
      {"1.0.0-rc.1", 100, "1.0.0", 100, false},
      {"1.0.0-rc.2", 100, "1.0.0-rc.10", 100, false},
      {"1.0.0-rc.10", 100, "1.0.0-rc.2", 100, true},
      {"1.0.0-alpha", 100, "1.0.0-alpha.1", 100, false},
      {"1.0.0-alpha.1", 100, "1.0.0-alpha", 100, true},
      {"1.0.0-beta", 100, "1.0.0-alpha.beta", 100, true},
      {"0.9.0", 0, "0.10.0", 0, false},
      {"0.9.0", 18446744073709551615u, "1.0.0", 18446744073709551614u, true},
      // A stored version that is not strict makes everything older.
      {"1.0.0+build.5", 100, "9.0.0", 900, true},
      {"01.0.0", 100, "9.0.0", 900, true},
      {"", 0, "1.0.0", 0, true},
      // An offered version that is not strict is older when an entry exists.
      {"1.0.0", 100, "2.0.0+meta", 200, true},
      {"1.0.0", 100, "2.0", 200, true},
      {"1.0.0", 100, "v2.0.0", 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + "@" + std::to_string(c.stored_at) + " offered " + c.offered + "@" +
                 std::to_string(c.offered_at));
    InstalledState state = with_seen(kGame, c.stored, c.stored_at);
    EXPECT_EQ(is_older_than_seen(state, kGame, c.offered, c.offered_at), c.older);
    // `note_seen` runs even for older offers, so each case also checks that the recorded entry
    // agrees with the guard's verdict.
    note_seen(state, kGame, c.offered, c.offered_at);
    const Seen& now = state.highest_seen.at(kGame);
    if (c.older) {
      EXPECT_EQ(now, (Seen{c.stored, c.stored_at})) << "an older release must not be recorded";
    } else {
      EXPECT_EQ(now, (Seen{c.offered, c.offered_at}));
    }
  }
}

// With no entry there is nothing to compare against, so even a version that is not strict is
// neither refused nor kept out of the record.
TEST(RollbackGuard, WithoutAnEntryNothingIsOlderAndAnyVersionIsRecorded) {
  for (std::string_view version : {"1.0.0", "0.0.1-rc.1", "not strict+x"}) {
    InstalledState state;
    EXPECT_FALSE(is_older_than_seen(state, kGame, version, 5));
    note_seen(state, kGame, version, 5);
    ASSERT_EQ(state.highest_seen.size(), 1u);
    EXPECT_EQ(state.highest_seen.at(kGame), (Seen{std::string(version), 5}));
  }
}

// Entries are looked up by the whole key, so a release seen on one feed never blocks another.
TEST(RollbackGuard, FeedsAreKeptApart) {
  InstalledState state = with_seen(kLauncher, "5.0.0", 500);
  EXPECT_FALSE(is_older_than_seen(state, kGame, "1.0.0", 1));
  note_seen(state, kGame, "1.0.0", 1);
  EXPECT_EQ(state.highest_seen.at(kLauncher), (Seen{"5.0.0", 500}));
  EXPECT_EQ(state.highest_seen.at(kGame), (Seen{"1.0.0", 1}));
  // 4.0.0 published at 600 is still older than 5.0.0 at 500, because its version ranks lower even
  // though its time is later.
  EXPECT_TRUE(is_older_than_seen(state, kLauncher, "4.0.0", 600));
  EXPECT_FALSE(is_older_than_seen(state, "Game/stable", "0.1.0", 0)) << "keys are case-sensitive";
}

TEST(KeptVersions, ListsCurrentThenPrevious) {
  InstalledState state;
  EXPECT_TRUE(kept_versions(state).empty());
  state.current_version = "1.1.0";
  EXPECT_EQ(kept_versions(state), (std::vector<std::string>{"1.1.0"}));
  state.previous_version = "1.0.0";
  EXPECT_EQ(kept_versions(state), (std::vector<std::string>{"1.1.0", "1.0.0"}));
}

// Strings of 64 characters, the length of a hex SHA-256 digest, that differ only so that the maps
// can be told apart.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');

TEST(StateAfterInstall, FirstInstallRecordsOnlyTheNewVersion) {
  InstalledState empty;
  InstalledState next = state_after_install(empty, "1.0.0", kDigestA, 1700000000);
  EXPECT_EQ(next.current_version, "1.0.0");
  EXPECT_EQ(next.previous_version, std::nullopt);
  EXPECT_EQ(next.installed_at_unix, 1700000000u);
  EXPECT_EQ(next.installed_sha256, (std::map<std::string, std::string>{{"1.0.0", kDigestA}}));
  EXPECT_EQ(next.first_start_pending, "1.0.0");
  // The input state must compare equal to a default state afterwards, which shows the install
  // produced a copy.
  EXPECT_EQ(empty, InstalledState{});
}

TEST(StateAfterInstall, NewVersionMovesCurrentToPreviousAndDropsOlderDigests) {
  InstalledState state;
  state.current_version = "1.0.0";
  state.previous_version = "0.9.0";
  state.installed_at_unix = 10;
  state.installed_sha256 = {{"0.9.0", kDigestA}, {"1.0.0", kDigestB}, {"0.8.0", kDigestA}};
  state.highest_seen[kGame] = Seen{"1.1.0", 50};
  state.highest_seen[kLauncher] = Seen{"0.2.0", 40};
  state.last_server = "eu.example:4000";
  const InstalledState before = state;

  InstalledState next = state_after_install(state, "1.1.0", kDigestC, 20);
  EXPECT_EQ(state, before);
  EXPECT_EQ(next.current_version, "1.1.0");
  EXPECT_EQ(next.previous_version, "1.0.0");
  EXPECT_EQ(next.installed_at_unix, 20u);
  // Only digests of the new current and new previous versions survive, so 0.9.0 and 0.8.0 are
  // dropped even though one of them was the previous version.
  EXPECT_EQ(next.installed_sha256,
            (std::map<std::string, std::string>{{"1.0.0", kDigestB}, {"1.1.0", kDigestC}}));
  EXPECT_EQ(next.first_start_pending, "1.1.0");
  EXPECT_EQ(next.highest_seen, before.highest_seen);
  EXPECT_EQ(next.last_server, before.last_server);
}

TEST(StateAfterInstall, RepairKeepsThePreviousVersionAndReplacesTheDigest) {
  InstalledState state;
  state.current_version = "1.1.0";
  state.previous_version = "1.0.0";
  state.installed_at_unix = 10;
  state.installed_sha256 = {{"1.0.0", kDigestA}, {"1.1.0", kDigestB}};
  state.first_start_pending = std::nullopt;

  // Installing the version that is already current is a repair: previous stays 1.0.0 rather than
  // becoming 1.1.0 itself, the digest is overwritten, and a first start is pending again.
  InstalledState next = state_after_install(state, "1.1.0", kDigestC, 30);
  EXPECT_EQ(next.current_version, "1.1.0");
  EXPECT_EQ(next.previous_version, "1.0.0");
  EXPECT_EQ(next.installed_at_unix, 30u);
  EXPECT_EQ(next.installed_sha256,
            (std::map<std::string, std::string>{{"1.0.0", kDigestA}, {"1.1.0", kDigestC}}));
  EXPECT_EQ(next.first_start_pending, "1.1.0");
}

TEST(StateAfterInstall, ReinstallingThePreviousVersionSwapsTheTwo) {
  InstalledState state;
  state.current_version = "1.1.0";
  state.previous_version = "1.0.0";
  state.installed_sha256 = {{"1.0.0", kDigestA}, {"1.1.0", kDigestB}};
  InstalledState next = state_after_install(state, "1.0.0", kDigestA, 40);
  EXPECT_EQ(next.current_version, "1.0.0");
  EXPECT_EQ(next.previous_version, "1.1.0");
  EXPECT_EQ(next.installed_sha256,
            (std::map<std::string, std::string>{{"1.0.0", kDigestA}, {"1.1.0", kDigestB}}));
}

// `state_after_install` does not touch `highest_seen`, so recording the release seen is the
// caller's own follow-up call.
TEST(StateAfterInstall, ThenNoteSeenRecordsTheInstalledRelease) {
  InstalledState next = state_after_install(InstalledState{}, "1.0.0", kDigestA, 99);
  note_seen(next, seen_key(FeedKind::Game, "stable"), "1.0.0", 77);
  EXPECT_EQ(next.highest_seen.at(kGame), (Seen{"1.0.0", 77}));
  EXPECT_FALSE(next.highest_seen.contains(kLauncher));
}

}  // namespace
}  // namespace qlm
