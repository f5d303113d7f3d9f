/*
 * Builds freedesktop desktop-entry files: it finds the menu and desktop folders from environment
 * variables and the user-dirs file, quotes values, and writes shortcuts and uninstall entries.
 * Exec text passes through two escaping layers: desktop_exec_argument quotes each argument, then
 * desktop_string_value escapes the whole line as a string value, while names and paths get only
 * the second layer. UninstallEntry keeps its values in memory and write() rebuilds the whole file
 * after each set. create, uninstall_entry_path and delete_uninstall_entry all derive the same path
 * from applications_folder, so they read the environment again on each call.
 */
#include "platform/desktop_entry.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "zo_launcher/text.h"

namespace qlm::platform {
namespace {

namespace fs = std::filesystem;

// An empty value counts as unset, unlike in get_env, so HOME="" gives no folder; unlike
// absolute_env_path, a relative value is kept.
std::optional<fs::path> non_empty_env(const char* name) {
  auto value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

// The path as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string display_text(const fs::path& path) { return utf8_lossy(path.native()); }

// An empty argument, or one holding a blank or a character the Exec rules reserve, is quoted;
// "/opt/game/run" passes through as it is.
bool needs_exec_quotes(std::string_view argument) {
  if (argument.empty()) return true;
  return argument.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`%") != std::string_view::npos;
}


// The Exec line of a command given as a program path in double quotation marks followed by
// blank-separated arguments; a text without the leading quotation mark is one program path.
std::string exec_line_of_command(std::string_view command) {
  // Without a leading quotation mark the whole command is the program and rest stays empty, so no
  // arguments are added.
  std::string_view program = command;
  std::string_view rest;
  if (command.starts_with('"')) {
    // The last quotation mark closes the program: "\"/opt/a b/u\" --quiet x" gives program "/opt/a
    // b/u" and rest " --quiet x". When the leading mark is the only one, rfind returns 0 and
    // everything after it is the program.
    std::size_t close = command.rfind('"');
    if (close > 0) {
      program = command.substr(1, close - 1);
      rest = command.substr(close + 1);
    } else {
      program = command.substr(1);
    }
  }
  std::string line = desktop_exec_argument(program);
  // Splits rest on runs of spaces only, so " --quiet  x" yields "--quiet" and "x"; a tab stays
  // inside an argument, which then gets quoted.
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find(' ');
    std::string_view argument = rest.substr(0, end);
    line += ' ';
    line += desktop_exec_argument(argument);
    // For the last argument end is npos, so the whole remainder is dropped and the loop ends.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return line;
}

}  // namespace

std::optional<fs::path> applications_folder() {
  // absolute_env_path already refuses an empty or relative XDG_DATA_HOME, so such a value falls
  // through to HOME.
  if (auto data = absolute_env_path("XDG_DATA_HOME")) return *data / "applications";
  if (auto home = non_empty_env("HOME")) return *home / ".local" / "share" / "applications";
  return std::nullopt;
}

std::optional<fs::path> desktop_dir_from_user_dirs(std::string_view text, const fs::path& home) {
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR";
  constexpr std::string_view kHome = "$HOME";
  // A carriage return is trimmed only at the end, so a file with CRLF line endings still parses.
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    return t;
  };
  // The text between double quotation marks, a backslash taking the next character as it is;
  // nothing when anything else a shell would expand or end is in it.
  auto unquote = [](std::string_view quoted) -> std::optional<std::string> {
    std::string value;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      char c = quoted[i];
      // A lone backslash at the very end has no character to take and falls to the refusal below.
      if (c == '\\' && i + 1 < quoted.size()) {
        value += quoted[++i];
      } else if (c == '\\' || c == '"' || c == '`' || c == '$') {
        return std::nullopt;
      } else {
        value += c;
      }
    }
    return value;
  };
  std::optional<fs::path> found;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A key such as XDG_DESKTOP_DIR_X also starts with kKey, but is then skipped because '=' does
    // not follow.
    if (!line.starts_with(kKey)) continue;
    line = trim(line.substr(kKey.size()));
    if (!line.starts_with('=')) continue;
    line = trim(line.substr(1));
    // Only double-quoted values count; a bare or single-quoted value is skipped.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    std::string_view quoted = line.substr(1, line.size() - 2);
    // The two forms xdg-user-dirs writes: "$HOME/..." and an absolute path; the last line that
    // has one counts, as when a shell reads the file.
    if (quoted.starts_with(kHome) && (quoted.size() == kHome.size() || quoted[kHome.size()] == '/')) {
      auto rest = unquote(quoted.substr(kHome.size()));
      if (!rest) continue;
      while (rest->starts_with('/')) rest->erase(0, 1);
      while (rest->ends_with('/')) rest->pop_back();
      found = rest->empty() ? home : home / *rest;
    } else if (quoted.starts_with('/')) {
      auto path = unquote(quoted);
      if (!path) continue;
      found = fs::path(*path);
    }
  }
  return found;
}

std::optional<fs::path> desktop_folder() {
  // Only an absolute XDG_DESKTOP_DIR is taken from the environment; otherwise the user-dirs file
  // decides.
  if (auto desktop = absolute_env_path("XDG_DESKTOP_DIR")) return *desktop;
  auto home = non_empty_env("HOME");
  if (!home) return std::nullopt;
  fs::path config = absolute_env_path("XDG_CONFIG_HOME").value_or(*home / ".config");
  // When the file cannot be read or names no desktop in an accepted form, $HOME/Desktop is the
  // answer.
  if (auto text = read_file_if_exists(config / "user-dirs.dirs"); text && *text) {
    if (auto named = desktop_dir_from_user_dirs(**text, *home)) return named;
  }
  return *home / "Desktop";
}

std::string shortcut_file_name(std::string_view title) { return fmt::format("{}.desktop", title); }

// Only a blank at the very start becomes \s: " a b" becomes "\sa b". Every other byte, including
// UTF-8 sequences, is copied unchanged.
std::string desktop_string_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

// "50% off" becomes "\"50%% off\"" and "a$b" becomes "\"a\\$b\""; the backslashes added here are
// doubled again when the whole Exec line goes through desktop_string_value.
std::string desktop_exec_argument(std::string_view argument) {
  if (!needs_exec_quotes(argument)) return std::string(argument);
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A % starts a desktop-entry field code, so a literal one is doubled.
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

Result<Shortcut> build_shortcut(std::string_view name, const fs::path& target) {
  std::error_code ec;
  // canonical resolves every link and fails on a missing target, so the shortcut names the real
  // file and its real folder.
  fs::path canonical = fs::canonical(target, ec);
  if (ec) return fail(fmt::format("{}: {}", display_text(target), system_error_text(ec.value())));
  fs::file_status status = fs::status(canonical, ec);
  if (ec) return fail(fmt::format("{}: {}", display_text(target), system_error_text(ec.value())));
  // A folder cannot be started, so it is refused with the system's text for EISDIR.
  if (fs::is_directory(status)) {
    return fail(fmt::format("{}: {}", display_text(target), system_error_text(EISDIR)));
  }
  return Shortcut{std::string(name), canonical, canonical.parent_path()};
}

std::string shortcut_text(const Shortcut& shortcut) {
  // Quoting as an Exec argument comes first and string escaping second, the order in which a
  // reader of the Exec key undoes them in reverse.
  std::string exec = desktop_exec_argument(display_text(shortcut.target));
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nPath={}\nTerminal=false\n",
      desktop_string_value(shortcut.name), desktop_string_value(exec),
      desktop_string_value(display_text(shortcut.working_folder)));
}

Status write_shortcut(const Shortcut& shortcut, const fs::path& path) {
  return write_whole_file(path, shortcut_text(shortcut), 0755, false);
}

UninstallEntry::UninstallEntry(std::string title, fs::path path)
    : title_(std::move(title)), path_(std::move(path)) {}

std::optional<fs::path> uninstall_entry_path(std::string_view title) {
  auto folder = applications_folder();
  if (!folder) return std::nullopt;
  return *folder / fmt::format("{}-uninstall.desktop", title);
}

Result<UninstallEntry> UninstallEntry::create(std::string_view title) {
  auto path = uninstall_entry_path(title);
  if (!path) return fail("no applications folder: neither XDG_DATA_HOME nor HOME is set");
  std::error_code ec;
  // Only the folder is created here; the entry file appears at the first set_text.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(system_error_text(ec.value()));
  return UninstallEntry(std::string(title), std::move(*path));
}

Status UninstallEntry::set_text(std::string_view name, std::string_view text) {
  // A name set again keeps its first position and only its value changes, so no key ever appears
  // twice in the file.
  for (auto& [key, value] : values_) {
    if (key == name) {
      value = std::string(text);
      return write();
    }
  }
  values_.emplace_back(std::string(name), std::string(text));
  return write();
}

Status UninstallEntry::set_number(std::string_view name, std::uint32_t value) {
  // Stored as decimal text, e.g. 1234 becomes "1234", and then written like any text value.
  return set_text(name, fmt::format("{}", value));
}

Status UninstallEntry::write() const {
  std::string text = fmt::format("[Desktop Entry]\nType=Application\nName=Uninstall {}\n",
                                 desktop_string_value(title_));
  for (const auto& [name, value] : values_) {
    // Each value named UninstallString becomes an Exec line; every other value is written under
    // the title's X- prefix.
    if (name == "UninstallString") {
      text += fmt::format("Exec={}\n", desktop_string_value(exec_line_of_command(value)));
    } else {
      text += fmt::format("X-{}-{}={}\n", title_, name, desktop_string_value(value));
    }
  }
  // Mode 0644: unlike a shortcut, the entry is not made executable.
  return write_whole_file(path_, text, 0644, false);
}

Status delete_uninstall_entry(std::string_view title) {
  auto path = uninstall_entry_path(title);
  if (!path) return fail("no applications folder: neither XDG_DATA_HOME nor HOME is set");
  // The system's error text is returned when there is no entry to delete, so a missing file fails.
  if (::unlink(path->c_str()) != 0) return fail(last_error_text());
  return {};
}

}  // namespace qlm::platform
