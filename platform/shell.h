// The desktop's opener: a web address goes to the user's browser, a file or folder to the file
// manager. The target is handed over as the opener's one argument, never through a command
// interpreter, so no character of it can change what runs. Nothing waits for the opener; it is
// reaped in the background once it ends, so no finished child lingers.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace qlm::platform {

// Starts the opener with `link`, passed as it came. Gives nothing once the opener has started,
// else the system's error number of the failed start.
[[nodiscard]] std::expected<void, int> open_link(std::string_view link);

// Starts the opener with `path` (made absolute). Every error, a failed start included, is ignored.
void open_path_in_file_manager(const std::filesystem::path& path) noexcept;

}  // namespace qlm::platform
