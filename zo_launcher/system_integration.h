// Self-install, shortcuts and uninstall: the launcher keeps a copy of itself in the data folder
// (the installed launcher), shortcuts in the menu and on the desktop that start that copy, and a
// per-user uninstall entry whose command runs it with "--uninstall". The uninstall removes the
// shortcuts, the entry and everything in the data folder but the installed launcher.
//
// install_self and the uninstall change the data folder under its change lock; the installed
// path never stands empty while a copy replaces it. After a failure of install_self or
// register_installation what was done before it stays (a copy under ".new" or ".old", a
// shortcut already written, values already set).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_entry.h"
#include "zo_launcher/result.h"
#include "zo_launcher/settings.h"

namespace qlm {

// Makes sure the installed launcher is the running executable `exe`: nothing when `exe` is the
// installed copy (its shortcuts and uninstall entry are refreshed, failures ignored); the path of
// the fresh copy when `exe` was copied into place (the caller starts it); or an error text.
[[nodiscard]] Result<std::optional<std::filesystem::path>> install_self(
    const LauncherSettings& settings, const std::filesystem::path& exe);

// Creates the missing shortcuts to `installed` and writes the uninstall entry. The applications
// folder is created when missing; a desktop folder that does not exist means no desktop shortcut
// (a line in the log of the folder that holds `installed`, no error).
[[nodiscard]] Status register_installation(const std::filesystem::path& installed);

// The shortcut paths: the menu's, then the desktop's, each only when its folder is known.
[[nodiscard]] std::vector<std::filesystem::path> shortcut_paths();

// Writes one text value of the uninstall entry; the error is "uninstall entry: {}".
[[nodiscard]] Status set_uninstall_value(platform::UninstallEntry& key, std::string_view name,
                                         std::string_view text);

// True when both paths resolve to canonical paths that are equal component by component; false
// when either cannot be resolved.
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The "--uninstall" run: the closing sentence naming the data folder, or "close the game first"
// while the game runs (then nothing is removed). Removal failures are ignored; a mount point in
// the data folder is never entered and stays with its content.
[[nodiscard]] Result<std::string> run_uninstall(const LauncherSettings& settings);

}  // namespace qlm
