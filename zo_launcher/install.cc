#include "zo_launcher/install.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "zo_launcher/archive.h"
#include "zo_launcher/data_lock.h"
#include "zo_launcher/feed_kind.h"
#include "zo_launcher/files.h"
#include "zo_launcher/manifest.h"
#include "zo_launcher/rollback.h"
#include "zo_launcher/state.h"
#include "zo_launcher/test_seams.h"
#include "zo_launcher/text.h"
#include "zo_launcher/version.h"

namespace qlm {
namespace fs = std::filesystem;
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "game.lock"'s process id: Unicode white space around it, an optional '+', decimal digits, no
// overflow of 32 bits.
std::optional<std::uint32_t> parse_lock_id(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool path_exists(const fs::path& path) {
  return platform::entry_kind(path) != platform::EntryKind::Missing;
}

// A temporary folder of an install: `name` is {version}{suffix}. Gives the version's name.
std::optional<std::string_view> temporary_of(std::string_view name, std::string_view suffix) {
  if (!ends_with(name, suffix)) return std::nullopt;
  return name.substr(0, name.size() - suffix.size());
}

// Recovery's work; the caller holds the change lock when it can. Entries are judged by what
// they are: "~staging" and "~replaced" names come from no version, so they are an install's
// own; the ".staging" and ".replaced" names of earlier launchers count only when state.json
// does not name them as an installed version (a version may be called "1.3.0-rc.staging").
void tidy_game_folder(const LauncherSettings& settings) {
  (void)platform::remove_tree(downloads_dir(settings.data_dir));
  fs::path game = game_dir(settings.data_dir);
  auto names = platform::list_folder(game);
  if (!names) return;
  const InstalledState state =
      load_installed_state(state_path(settings.data_dir)).value_or(InstalledState{});
  const std::vector<std::string> kept = kept_versions(state);
  bool renamed = false;
  for (const std::string& raw : *names) {
    // The endings are ASCII, so judging the raw name judges its text; the raw bytes keep the
    // path right for a name that is not valid UTF-8.
    fs::path entry = game / raw;
    const bool installed = std::find(kept.begin(), kept.end(), utf8_lossy(raw)) != kept.end();
    std::optional<std::string_view> staged = temporary_of(raw, "~staging");
    std::optional<std::string_view> replaced = temporary_of(raw, "~replaced");
    if (!staged && !replaced && !installed) {
      staged = temporary_of(raw, ".staging");
      replaced = temporary_of(raw, ".replaced");
    }
    if (staged) {
      if (platform::entry_kind(entry) == platform::EntryKind::Folder) {
        (void)platform::remove_tree(entry);
      }
    } else if (replaced) {
      fs::path version = game / std::string(*replaced);
      if (platform::entry_kind(version) == platform::EntryKind::Missing) {
        renamed = platform::rename_path(entry, version).has_value() || renamed;
      } else if (platform::entry_kind(entry) == platform::EntryKind::Folder) {
        (void)platform::remove_tree(entry);
      }
    }
  }
  if (renamed) (void)platform::sync_folder(game);
}

}  // namespace

std::string_view install_stage_name(InstallStage stage) {
  switch (stage) {
    case InstallStage::Downloading:
      return "Downloading";
    case InstallStage::Verifying:
      return "Verifying";
    case InstallStage::Installing:
      break;
  }
  return "Installing";
}

// The steps, in order; the first failure ends the install. Nothing on disk changes before the
// downloads folder is emptied (apart from a stale "game.lock"). From the download on, the
// clean-up list removes the download and the staging folder unless the install succeeds; a
// failed activation or state update first puts the old folder of the version back.
Result<InstalledState> install_game_version(const LauncherSettings& settings,
                                            platform::HttpClient& client, const InstallJob& job,
                                            const InstallStageCallback& on_stage,
                                            const ProgressCallback& on_progress) {
  const Manifest& manifest = job.manifest;
  const std::string& version = manifest.version;
  const fs::path& data_dir = settings.data_dir;

  if (auto parsed = parse_strict_version(version); !parsed) return fail(parsed.error().text());
  auto found_asset = asset_for_platform(manifest, job.platform);
  if (!found_asset) return fail(found_asset.error().text());
  const Asset& asset = *found_asset;
  auto kind = archive_kind_from_url(asset.url);
  if (!kind) return fail(kind.error());
  const std::string exe_name = client_exe_name(job.platform);

  // From here on everything is decided and changed under the data folder's change lock, held
  // until the clean-up list below has run: a launcher that waited for another one's install
  // reads the state and the folders afresh and finds that version installed.
  stop_point("install-lock");
  auto lock = lock_data_folder(data_dir);
  if (!lock) return fail(lock.error());

  if (is_game_running(settings)) return fail("Close the game first, then update.");
  // An unreadable state file counts as the empty record; a successful install replaces it.
  InstalledState state = load_installed_state(state_path(data_dir)).value_or(InstalledState{});
  const std::string key = seen_key(FeedKind::Game, job.channel);
  if (is_older_than_seen(state, key, version, manifest.published_unix)) {
    return fail(fmt::format("refusing {}: older than the version already applied", version));
  }
  if (auto known = state.installed_sha256.find(version);
      known != state.installed_sha256.end() && known->second != asset.sha256) {
    return fail(fmt::format("refusing {}: same version with a different checksum", version));
  }
  if (job.repair) {
    if (state.current_version != version) {
      return fail(fmt::format("repair is only for the installed version, not {}", version));
    }
  } else if (state.current_version == version &&
             installed_game_version(settings, job.platform) == version) {
    // Nothing to do only while the version's folder is really there; a current version whose
    // folder is gone (or lacks its client) is installed again.
    return state;
  }
  if (!asset.files_url || !asset.files_sha256) return fail("the manifest has no file list");
  auto list = fetch_file_list(client, *asset.files_url, *asset.files_sha256, exe_name);
  if (!list) return fail(list.error());

  const fs::path downloads = downloads_dir(data_dir);
  (void)platform::remove_tree(downloads);
  if (auto made = platform::create_folders(downloads); !made) {
    return fail(fmt::format("{}: {}", downloads.string(), made.error()));
  }
  // Fixed names suffice for the download and the staging folder: only the holder of the change
  // lock ever makes them.
  const fs::path download = downloads / fmt::format("qlm-game-{}-{}.part", version, job.platform);
  TempPaths temp;
  temp.add(download);

  on_stage(InstallStage::Downloading);
  if (auto got = download_to_file(client, asset.url, download, asset.size, asset.sha256,
                                  on_progress);
      !got) {
    return fail(got.error());
  }

  on_stage(InstallStage::Installing);
  const fs::path staging = staging_dir(data_dir, version);
  if (path_exists(staging)) {
    if (auto removed = platform::remove_tree(staging); !removed) {
      return fail(fmt::format("{}: {}", staging.string(), removed.error()));
    }
  }
  temp.add(staging);
  if (auto extracted = extract_archive(download, *kind, staging, *list); !extracted) {
    return fail(extracted.error());
  }

  on_stage(InstallStage::Verifying);
  if (auto verified = verify_game_folder(staging, *list); !verified) return fail(verified.error());
  // The extracted files reach the disk before any rename makes them the installed version, so
  // that a power loss cannot leave "state.json" naming a folder of empty or partial files.
  if (auto synced = platform::sync_file_system(staging); !synced) {
    return fail(fmt::format("{}: {}", staging.string(), synced.error()));
  }

  stop_point("activate");
  // Activation: the old folder of this version (a repair, or a folder left by an interrupted
  // install) waits aside until the new state is on disk.
  const fs::path game = game_dir(data_dir);
  const fs::path current = version_dir(data_dir, version);
  const fs::path replaced = replaced_dir(data_dir, version);
  if (path_exists(current)) {
    (void)platform::remove_tree(replaced);
    if (auto moved = platform::rename_path(current, replaced); !moved) {
      return fail(fmt::format("{} is in use (is the game running?): {}", version, moved.error()));
    }
  }
  if (auto activated = platform::rename_path(staging, current); !activated) {
    if (path_exists(replaced)) (void)platform::rename_path(replaced, current);
    (void)platform::sync_folder(game);
    return fail(fmt::format("activating {}: {}", version, activated.error()));
  }
  (void)platform::sync_folder(game);

  // The record is read again under the folder's lock for this change: another launcher process
  // (the previous launcher just after a self-update) may have changed it since step 6.
  InstalledState next;
  auto saved = update_installed_state(state_path(data_dir), [&](InstalledState& latest) {
    latest = state_after_install(latest, version, asset.sha256, unix_now());
    note_seen(latest, key, version, manifest.published_unix);
    next = latest;
  });
  if (!saved) {
    // The new folder goes back to its staging name first (the clean-up list removes it), so
    // that a crash during the undo never leaves a half-removed folder under the version's name.
    if (!platform::rename_path(current, staging)) (void)platform::remove_tree(current);
    if (path_exists(replaced)) (void)platform::rename_path(replaced, current);
    (void)platform::sync_folder(game);
    return fail(fmt::format("writing state.json: {}", saved.error()));
  }

  temp.disarm();
  (void)platform::remove_tree(replaced);
  (void)platform::remove_tree(downloads);
  (void)prune_folder(game, kept_versions(next));
  return next;
}

std::optional<std::string> installed_game_version(const LauncherSettings& settings,
                                                  std::string_view platform) {
  auto state = load_installed_state(state_path(settings.data_dir));
  if (!state || !state->current_version) return std::nullopt;
  const std::string& version = *state->current_version;
  if (!parse_strict_version(version)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(version_dir(settings.data_dir, version) / client_exe_name(platform), ec)) {
    return std::nullopt;
  }
  return version;
}

TempPaths::~TempPaths() {
  if (!armed) return;
  for (const fs::path& path : paths) (void)platform::remove_tree(path);
}

bool is_game_running(const LauncherSettings& settings) {
  fs::path lock = game_lock_path(settings.data_dir);
  std::optional<std::string> text = read_text_file(lock);
  if (!text) return false;
  std::optional<std::uint32_t> pid = parse_lock_id(*text);
  if (pid && platform::process_is_running(*pid)) return true;
  (void)platform::remove_tree(lock);
  return false;
}

void write_game_lock(const LauncherSettings& settings, std::uint32_t pid) {
  (void)platform::write_whole_file(game_lock_path(settings.data_dir), fmt::format("{}", pid), 0644,
                                   false);
}

std::vector<std::string> prune_folder(const fs::path& folder, const std::vector<std::string>& keep) {
  std::vector<std::string> removed;
  auto names = platform::list_folder(folder);
  if (!names) return removed;
  for (const std::string& raw : *names) {
    std::string name = utf8_lossy(raw);
    bool kept = false;
    for (const std::string& k : keep) kept = kept || k == name;
    if (kept) continue;
    if (platform::remove_tree(folder / raw)) removed.push_back(std::move(name));
  }
  return removed;
}

void recover_interrupted_install(const LauncherSettings& settings) {
  // No data folder, nothing to tidy: recovery does not make one.
  if (platform::entry_kind(settings.data_dir) == platform::EntryKind::Missing) return;
  // Taken like an install's: another launcher's staging folder is never a leftover. Without the
  // lock (its file cannot be made) no other launcher can be installing either.
  auto lock = lock_data_folder(settings.data_dir);
  (void)lock;
  tidy_game_folder(settings);
}

}  // namespace qlm
