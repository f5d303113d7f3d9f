// The two feeds of the update server: the game's and the launcher's own. The kind word is part
// of the feed addresses, of the signed trusted comment and of each list's `kind` member.
#pragma once

#include <string_view>

namespace qlm {

enum class FeedKind { Game, Launcher };

// "game" or "launcher".
[[nodiscard]] constexpr std::string_view feed_kind_word(FeedKind kind) {
  return kind == FeedKind::Game ? "game" : "launcher";
}

}  // namespace qlm
