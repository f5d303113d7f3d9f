// The desktop's program shortcuts and the per-user list of installed programs.
//
// On this system both are freedesktop desktop entries: a shortcut is "{title}.desktop" in the
// user's applications folder (the menu) or desktop folder, starting its target with no
// arguments in the target's folder; the uninstall entry is "{title}-uninstall.desktop" in the
// applications folder, whose Exec line is the uninstall command and whose other values are kept
// as X-{title}-{name} keys. Text values are written as UTF-8 (a path's invalid sequences become
// U+FFFD). Nothing here creates the applications or desktop folder for a shortcut (the
// self-install creates the applications folder and skips a missing desktop folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_launcher/result.h"

namespace qlm::platform {

// The user's applications (menu) folder: $XDG_DATA_HOME/applications, else
// $HOME/.local/share/applications; nothing when neither variable is set (or both are empty). A
// relative XDG_DATA_HOME counts as unset.
[[nodiscard]] std::optional<std::filesystem::path> applications_folder();

// The user's desktop folder, as freedesktop desktops find it: $XDG_DESKTOP_DIR (an absolute
// path), else XDG_DESKTOP_DIR in the user's "user-dirs.dirs" ($XDG_CONFIG_HOME, else ~/.config),
// else $HOME/Desktop; nothing when neither XDG_DESKTOP_DIR nor HOME is set. The folder may not
// exist: many accounts have none.
[[nodiscard]] std::optional<std::filesystem::path> desktop_folder();

// The desktop folder that a "user-dirs.dirs" text names (XDG_DESKTOP_DIR="$HOME/..." or an
// absolute path in double quotation marks, shell backslash escapes allowed; the last such line
// counts); nothing when it names none in those forms. Never runs a shell.
[[nodiscard]] std::optional<std::filesystem::path> desktop_dir_from_user_dirs(
    std::string_view text, const std::filesystem::path& home);

// The file name of a shortcut named `title`: "{title}.desktop".
[[nodiscard]] std::string shortcut_file_name(std::string_view title);

// A shortcut built for an existing program: its display name, the program's canonical path and
// the folder that holds it (the working folder of a start through the shortcut).
struct Shortcut {
  std::string name;
  std::filesystem::path target;
  std::filesystem::path working_folder;
};

// Builds a shortcut to `target`; the error is "{target}: {system's error text}" when the target
// cannot be resolved (for instance because it does not exist).
[[nodiscard]] Result<Shortcut> build_shortcut(std::string_view name, const std::filesystem::path& target);

// Writes the shortcut to `path` (created or replaced, mode 0755 so that desktops start it). The
// error is the system's error text.
[[nodiscard]] Status write_shortcut(const Shortcut& shortcut, const std::filesystem::path& path);

// The text of a shortcut file, as write_shortcut writes it.
[[nodiscard]] std::string shortcut_text(const Shortcut& shortcut);

// The uninstall entry of one program, written whole each time a value is set, so the file
// always holds every value set so far, in the order set. The value "UninstallString" (a program
// path in double quotation marks, then blank-separated arguments without quotation marks)
// becomes the Exec line; every other value an X-{title}-{name} key.
class UninstallEntry {
 public:
  // Opens the entry of `title` for rewriting (the applications folder is created when missing);
  // the error is the system's error text.
  [[nodiscard]] static Result<UninstallEntry> create(std::string_view title);

  // Sets a text or number value; the error is the system's error text.
  [[nodiscard]] Status set_text(std::string_view name, std::string_view text);
  [[nodiscard]] Status set_number(std::string_view name, std::uint32_t value);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  UninstallEntry(std::string title, std::filesystem::path path);
  [[nodiscard]] Status write() const;

  std::string title_;
  std::filesystem::path path_;
  std::vector<std::pair<std::string, std::string>> values_;
};

// The path of the uninstall entry of `title`, or nothing when there is no applications folder.
[[nodiscard]] std::optional<std::filesystem::path> uninstall_entry_path(std::string_view title);

// Deletes the uninstall entry of `title`; the error is the system's error text.
[[nodiscard]] Status delete_uninstall_entry(std::string_view title);

// Desktop-entry quoting, exposed for tests: a value of type string (\\, \n, \t, \r, a leading
// blank as \s), and one argument of an Exec line before that string escaping (in double quotes
// with ", `, $ and \ escaped and % doubled, or as it is when it needs no quotes).
[[nodiscard]] std::string desktop_string_value(std::string_view text);
[[nodiscard]] std::string desktop_exec_argument(std::string_view argument);

}  // namespace qlm::platform
