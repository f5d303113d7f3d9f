// Game install, repair and recovery: puts a game version into data_dir/game/{version} and keeps
// the game folder healthy.
//
// An install downloads into data_dir/downloads, extracts into game/{version}.staging, checks the
// staging folder against the file list and renames it into place; the previous folder of the
// same version waits in game/{version}.replaced until "state.json" names the new one. After a
// failure the disk is as before the install (temporary files removed, an old folder put back);
// after a crash recover_interrupted_install tidies up. "game.lock" holds the process id of the
// running game client so that nothing touches the files of a running game.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zo_launcher/settings.h"

namespace qlm {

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

// Tidies what an interrupted install left: removes the downloads folder and every staging
// folder, and puts a version folder that was moved aside back when its replacement is missing
// (otherwise removes the moved-aside copy). Never fails, reports nothing.
void recover_interrupted_install(const LauncherSettings& settings);

}  // namespace qlm
