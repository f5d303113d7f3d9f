// Environment variables and the running executable's own path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "zo_launcher/result.h"

namespace qlm::platform {

// The value of an environment variable; nothing when it is not set (an empty value is a value).
[[nodiscard]] std::optional<std::string> get_env(const char* name);

// The full path of the running executable (as process_image_path gives it), or the system's
// error text.
[[nodiscard]] Result<std::filesystem::path> current_exe_path();

// The value of an environment variable that names a folder by an absolute path; nothing when it
// is not set, empty or relative (a relative value counts as unset, as the XDG base-directory
// rules say).
[[nodiscard]] std::optional<std::filesystem::path> absolute_env_path(const char* name);

// The folder that stands for the user's local application data: LOCALAPPDATA when set (set but
// empty gives nothing), else XDG_DATA_HOME, else $HOME/.local/share; nothing when none is usable.
// A relative LOCALAPPDATA or XDG_DATA_HOME counts as unset.
[[nodiscard]] std::optional<std::filesystem::path> local_app_data();

}  // namespace qlm::platform
