/*
 * The game update check fetches and checks the signed game list, and refuses it when the rollback
 * guard has recorded a later one. Only after that guard passes does it write anything: the news
 * cache, then a changed server into the state. Then it picks one outcome. The state is read once
 * for the guard test, while the server is written through update_installed_state on the latest
 * state.
 */
#include "zo_launcher/update_check.h"

#include <fmt/format.h>

#include <system_error>

#include "platform/fs.h"
#include "zo_launcher/fetch.h"
#include "zo_launcher/install.h"
#include "zo_launcher/log.h"
#include "zo_launcher/manifest.h"
#include "zo_launcher/rollback.h"
#include "zo_launcher/state.h"
#include "zo_launcher/version.h"

namespace qlm {
namespace {

// Writes the cache in place: created or emptied, then written; no temporary file, no flush to
// disk. The data folder is created first when it is missing. Failures are ignored: a damaged
// cache reads as the empty one.
void write_news_cache(const std::filesystem::path& data_dir, const NewsCache& cache) {
  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  (void)platform::write_whole_file(news_cache_path(data_dir), write_pretty_json(cache), 0644,
                                   false);
}

// A missing or unreadable state counts as empty, so a first run has no guard entries and no last
// server.
InstalledState load_state_or_empty(const LauncherSettings& settings) {
  auto state = load_installed_state(state_path(settings.data_dir));
  return state ? std::move(*state) : InstalledState{};
}

}  // namespace

Result<Manifest> fetch_manifest(const LauncherSettings& settings, FeedKind kind) {
  auto document = fetch_with_retry(*settings.http_client, settings.feed_url, settings.channel, kind,
                                   settings.release_keys, settings.retry_pause);
  // Fetch errors pass through as text and parse errors are turned into text, so callers see plain
  // strings in both cases.
  if (!document) return fail(document.error());
  auto manifest = parse_manifest(document->bytes, kind, settings.feed_url);
  if (!manifest) return fail(manifest.error().text());
  return std::move(*manifest);
}

CheckOutcome check_game_update(const LauncherSettings& settings) {
  // Read before the network so that Offline outcomes can still report what is installed.
  std::optional<std::string> installed = installed_game_version(settings, settings.platform);

  auto fetched = fetch_manifest(settings, FeedKind::Game);
  if (!fetched) {
    append_log_line(settings.data_dir, fmt::format("game update list: {}", fetched.error()));
    return {CheckOutcome::Offline{fetched.error(), installed}};
  }
  Manifest manifest = std::move(*fetched);

  InstalledState state = load_state_or_empty(settings);
  // Compares with the highest release recorded for this feed and channel; an older list ends the
  // check before any file is written.
  if (is_older_than_seen(state, seen_key(FeedKind::Game, settings.channel), manifest.version,
                         manifest.published_unix)) {
    return {CheckOutcome::Offline{
        fmt::format("ignored an older update list ({})", manifest.version), installed}};
  }

  // Written before the launcher-version check, so a list that needs a newer launcher still
  // refreshes the news.
  write_news_cache(settings.data_dir,
                   NewsCache{manifest.published_unix, cached_news_from_items(manifest.news)});

  // Writes only when the list names a server that differs from the one read above; a failed write
  // is ignored.
  if (manifest.server && manifest.server != state.last_server) {
    (void)update_installed_state(state_path(settings.data_dir), [&](InstalledState& latest) {
      latest.last_server = manifest.server;
    });
  }

  // True when the minimum is a strict version above this launcher's, or when this launcher's own
  // version is not strict.
  if (manifest.min_launcher && is_newer_version(launcher_version(), *manifest.min_launcher)) {
    return {CheckOutcome::LauncherTooOld{*manifest.min_launcher}};
  }

  if (manifest.platforms.contains(settings.platform)) {
    // A missing installed version, or one that is not strict, makes any strict offered version an
    // update.
    if (is_newer_version(installed, manifest.version)) {
      return {CheckOutcome::UpdateAvailable{installed, std::move(manifest)}};
    }
    return {CheckOutcome::UpToDate{*installed}};
  }
  // Example: a list with downloads only for other platforms leaves an installed game up to date
  // rather than failed.
  if (installed) return {CheckOutcome::UpToDate{*installed}};
  append_log_line(settings.data_dir,
                  fmt::format("no download for {} in the update list", settings.platform));
  return {CheckOutcome::CheckFailed{std::string(kNoDownloadMessage)}};
}

Status reset_update_check(const LauncherSettings& settings) {
  InstalledState state = load_state_or_empty(settings);
  state.highest_seen.clear();
  return save_installed_state(state_path(settings.data_dir), state);
}

NewsCache load_news_cache(const std::filesystem::path& data_dir) {
  auto bytes = platform::read_file_if_exists(news_cache_path(data_dir));
  if (!bytes || !*bytes) return {};
  auto cache = read_json_document<NewsCache>(**bytes);
  return cache ? std::move(*cache) : NewsCache{};
}

}  // namespace qlm
