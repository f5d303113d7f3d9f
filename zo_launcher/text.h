// Small helpers on UTF-8 text shared by the records, rules and settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qlm {

// Whether `cp` has the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t cp);

// Decodes one UTF-8 scalar value at `text[pos]`; gives it and advances `pos`, or nothing (and
// leaves `pos`) when the bytes there are not valid UTF-8.
[[nodiscard]] std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// Whether the whole text is valid UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The text without Unicode White_Space at either end (the text must be valid UTF-8; invalid
// bytes count as non-space).
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

// Bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The content of a small local text file (a marker, the pid file, the game's log) when it is a
// regular file that can be read within the limits of platform::read_file_if_exists and holds
// valid UTF-8; nothing otherwise, a missing file included.
[[nodiscard]] std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace qlm
