// The game update check: given the installed game and the signed game list of the channel, what
// can the user do now? On the way it keeps what it learnt: the list's news in "news-cache.json"
// (for the News panel) and the list's game server in `last_server` of "state.json". Also here:
// fetch_manifest, the fetch-and-check step every reader of a signed list shares, the reset of
// the rollback guard's memory, and the reading of the news cache.
//
// Everything runs on the calling thread and blocks it for the network and disk work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "zo_launcher/feed_kind.h"
#include "zo_launcher/records.h"
#include "zo_launcher/result.h"
#include "zo_launcher/settings.h"

namespace qlm {

// The answer of one game update check.
struct CheckOutcome {
  // The signed list could not be had or did not pass its checks (`error` is that failure's
  // text), or the rollback guard refused it ("ignored an older update list ({version})").
  struct Offline {
    std::string error;
    std::optional<std::string> installed_version;
  };
  // A version is installed and the list offers nothing newer (or nothing) for this platform.
  struct UpToDate {
    std::string installed_version;
  };
  // The list offers a newer version for this platform, or nothing is installed.
  struct UpdateAvailable {
    std::optional<std::string> installed_version;
    Manifest manifest;
  };
  // The list needs a newer launcher than this one.
  struct LauncherTooOld {
    std::string needed_version;
  };
  // Nothing is installed and the list has no download for this platform.
  struct CheckFailed {
    std::string message;
  };

  std::variant<Offline, UpToDate, UpdateAvailable, LauncherTooOld, CheckFailed> value;
};

// The message of CheckFailed.
inline constexpr std::string_view kNoDownloadMessage = "There's no download for this computer yet.";

// Fetches the signed list of the `kind` feed (one retry included) and applies the list rules.
// Gives the accepted list, or the text of the first failure.
[[nodiscard]] Result<Manifest> fetch_manifest(const LauncherSettings& settings, FeedKind kind);

// Checks the game feed against the installed game. Never fails otherwise: every failure is an
// Offline outcome. An accepted list rewrites "news-cache.json" and, when it names another game
// server, `last_server` in "state.json"; a refused list changes no file. The rollback guard is
// only tested here, never advanced.
[[nodiscard]] CheckOutcome check_game_update(const LauncherSettings& settings);

// Forgets every release recorded by the rollback guard (`highest_seen` of "state.json"); the
// rest of the state stays. Gives the save error's text on failure ("state.json" then keeps its
// old content).
[[nodiscard]] Status reset_update_check(const LauncherSettings& settings);

// The news cache of the data folder; the empty cache when it is missing or unreadable.
[[nodiscard]] NewsCache load_news_cache(const std::filesystem::path& data_dir);

}  // namespace qlm
