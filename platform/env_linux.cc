/*
 * Reads environment variables through getenv and derives folders from them. Only absolute values
 * count for the XDG variables, and current_exe_path asks the process module for this process's own
 * image path.
 */
#include "platform/env.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "platform/error.h"
#include "platform/process.h"

namespace qlm::platform {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::filesystem::path> current_exe_path() { return process_image_path(current_process_id()); }

std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  auto value = get_env(name);
  if (!value || value->empty() || !value->starts_with('/')) return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> local_app_data() {
  // A relative value is no folder at all (the XDG base-directory rules): the next source applies.
  if (auto v = get_env("LOCALAPPDATA"); v && (v->empty() || v->starts_with('/'))) {
    if (v->empty()) return std::nullopt;
    return std::filesystem::path(*v);
  }
  if (auto v = absolute_env_path("XDG_DATA_HOME")) return v;
  // HOME only has to be non-empty here, not absolute.
  if (auto v = get_env("HOME"); v && !v->empty()) {
    return std::filesystem::path(*v) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace qlm::platform
