// The rollback guard and the bookkeeping of installed versions. An old signed update list can be
// replayed; the guard refuses any list that goes back behind the highest release already
// accepted from the same feed, in version or in publication time. It keeps one Seen entry per
// feed key in InstalledState::highest_seen. Everything here works on a record in memory; loading
// and saving "state.json" is the caller's. Nothing here fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zo_launcher/feed_kind.h"
#include "zo_launcher/records.h"

namespace qlm {

// "{kind word}/{channel}", such as "game/stable"; compared byte for byte.
[[nodiscard]] std::string seen_key(FeedKind kind, std::string_view channel);

// True when the offered release is older than the entry under `key`: a lower version, an equal
// or higher version published earlier, or either version not strict. False without an entry.
[[nodiscard]] bool is_older_than_seen(const InstalledState& state, std::string_view key,
                                      std::string_view version, std::uint64_t published_unix);

// Records the offered release under `key` unless is_older_than_seen says it is older.
void note_seen(InstalledState& state, std::string_view key, std::string_view version,
               std::uint64_t published_unix);

// The versions whose folders and digests are kept: the current, then the previous version,
// each only when present.
[[nodiscard]] std::vector<std::string> kept_versions(const InstalledState& state);

// The record after `version` with archive digest `sha256` was installed or repaired at Unix time
// `now`; `state` itself is left unchanged. Digests of versions no longer kept are dropped.
[[nodiscard]] InstalledState state_after_install(const InstalledState& state, std::string_view version,
                                                 std::string_view sha256, std::uint64_t now);

}  // namespace qlm
