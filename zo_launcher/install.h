// Game install, repair and recovery: puts a game version into data_dir/game/{version} and keeps
// the game folder healthy.
//
// An install downloads into data_dir/downloads, extracts into game/{version}~staging, checks the
// staging folder against the file list and renames it into place; the previous folder of the
// same version waits in game/{version}~replaced until "state.json" names the new one. After a
// failure the disk is as before the install (temporary files removed, an old folder put back);
// after a crash recover_interrupted_install tidies up. "game.lock" holds the process id of the
// running game client so that nothing touches the files of a running game.
//
// The install and the recovery each take the data folder's change lock (data_lock.h) for all
// their changes, so launchers started together change the game folder one at a time; callers
// must not hold it themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_launcher/fetch.h"
#include "zo_launcher/records.h"
#include "zo_launcher/settings.h"

namespace qlm {

// The phase an install has entered. An install reports Downloading, Installing (extraction),
// then Verifying; activation and the state update report no stage of their own.
enum class InstallStage { Downloading = 0, Verifying = 1, Installing = 2 };

// "Downloading", "Verifying" or "Installing".
[[nodiscard]] std::string_view install_stage_name(InstallStage stage);

// What install_game_version is asked to do. The manifest is the caller's and must outlive the
// call.
struct InstallJob {
  const Manifest& manifest;
  std::string platform;  // the key into the manifest's platforms
  std::string channel;   // the feed channel, for the rollback guard
  bool repair = false;   // re-install the current version into a fresh folder
};

using InstallStageCallback = std::function<void(InstallStage)>;

// Installs (or, with `repair`, re-installs) the manifest's version: checks, file list, download,
// extraction, verification, activation, "state.json", pruning to the current and previous
// versions. Gives the state now in "state.json", or the state as read when the version is already
// current and its folder holds the client (installed_game_version). Everything from the
// game-running check on happens under the change lock, waiting for it when another launcher
// holds it; a failure to take it is the lock's error text. On failure the game folder and "state.json" are as before (see install.cc for what a
// failure in each step leaves). Both callbacks run synchronously on the caller's thread.
[[nodiscard]] Result<InstalledState> install_game_version(const LauncherSettings& settings,
                                                          platform::HttpClient& client,
                                                          const InstallJob& job,
                                                          const InstallStageCallback& on_stage,
                                                          const ProgressCallback& on_progress);

// The current version when "state.json" names a strict version whose folder holds the client
// executable for `platform`; nothing otherwise.
[[nodiscard]] std::optional<std::string> installed_game_version(const LauncherSettings& settings,
                                                                std::string_view platform);

// The clean-up list of one install: while armed, everything added is removed when the list goes
// away (folders with everything in them, files and links as single entries; paths that no longer
// exist are skipped; failures ignored). A disarmed list removes nothing.
struct TempPaths {
  std::vector<std::filesystem::path> paths;
  bool armed = true;

  TempPaths() = default;
  ~TempPaths();
  TempPaths(const TempPaths&) = delete;
  TempPaths& operator=(const TempPaths&) = delete;

  void add(const std::filesystem::path& path) { paths.push_back(path); }
  void disarm() { armed = false; }
};

// Whether "game.lock" names a running process. A lock that names none (or holds no valid id)
// is stale and deleted; a lock that cannot be read as text stays and counts as not running.
[[nodiscard]] bool is_game_running(const LauncherSettings& settings);

// Writes the game client's process id into "game.lock"; a failure is ignored.
void write_game_lock(const LauncherSettings& settings, std::uint32_t pid);

// Removes every entry of `folder` whose name is not one of `keep` (exact, case-sensitive):
// folders with everything in them, files and links as single entries. Gives the names removed
// without error, in listing order; every failure is ignored.
std::vector<std::string> prune_folder(const std::filesystem::path& folder,
                                      const std::vector<std::string>& keep);

// Tidies what an interrupted install left, under the change lock (waiting for it): removes the
// downloads folder and every staging folder, and puts a version folder that was moved aside back
// when its replacement is missing (otherwise removes the moved-aside copy). The ".staging" and
// ".replaced" folders of earlier launchers are tidied the same way unless "state.json" names them
// as an installed version. Never fails, reports nothing.
void recover_interrupted_install(const LauncherSettings& settings);

}  // namespace qlm
