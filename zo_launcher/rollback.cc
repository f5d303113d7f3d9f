/*
 * Works on an InstalledState in memory only. seen_key builds the feed key that is_older_than_seen
 * looks up, and note_seen stores an offered release only when that check says it is not older.
 * state_after_install copies the record and uses kept_versions to drop digests of versions no
 * longer kept.
 */
#include "zo_launcher/rollback.h"

#include <algorithm>

#include <fmt/format.h>

#include "zo_launcher/version.h"

namespace qlm {

std::string seen_key(FeedKind kind, std::string_view channel) {
  return fmt::format("{}/{}", feed_kind_word(kind), channel);
}

bool is_older_than_seen(const InstalledState& state, std::string_view key, std::string_view version,
                        std::uint64_t published_unix) {
  auto entry = state.highest_seen.find(std::string(key));
  if (entry == state.highest_seen.end()) return false;
  const Seen& seen = entry->second;
  auto offered = parse_strict_version(version);
  auto stored = parse_strict_version(seen.version);
  if (!offered || !stored) return true;  // a version that cannot be read counts as older
  // An equal or higher version falls through to the publication time: stored 1.2.0 at 100 and
  // offered 1.3.0 at 90 count as older.
  if (compare_versions(*offered, *stored) < 0) return true;
  return published_unix < seen.published_unix;
}

void note_seen(InstalledState& state, std::string_view key, std::string_view version,
               std::uint64_t published_unix) {
  // A release equal in version and time is not older, so it is written again; a key without an
  // entry is always stored.
  if (is_older_than_seen(state, key, version, published_unix)) return;
  state.highest_seen.insert_or_assign(std::string(key), Seen{std::string(version), published_unix});
}

std::vector<std::string> kept_versions(const InstalledState& state) {
  std::vector<std::string> kept;
  if (state.current_version) kept.push_back(*state.current_version);
  if (state.previous_version) kept.push_back(*state.previous_version);
  return kept;
}

InstalledState state_after_install(const InstalledState& state, std::string_view version,
                                   std::string_view sha256, std::uint64_t now) {
  InstalledState next = state;
  // Reinstalling the current version leaves previous_version as it was; installing 1.1 over 1.0
  // makes 1.0 the previous one.
  if (next.current_version != version) next.previous_version = next.current_version;
  next.current_version = std::string(version);
  next.installed_at_unix = now;
  next.installed_sha256.insert_or_assign(std::string(version), std::string(sha256));
  // Taken from the new record: with current 1.1 and previous 1.0, installing 1.2 keeps 1.2 and 1.1
  // and drops the digest of 1.0.
  std::vector<std::string> kept = kept_versions(next);
  std::erase_if(next.installed_sha256, [&](const auto& entry) {
    return std::find(kept.begin(), kept.end(), entry.first) == kept.end();
  });
  next.first_start_pending = std::string(version);
  return next;
}

}  // namespace qlm
