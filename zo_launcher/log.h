// The launcher's diagnostic log, "launcher.log" in the data folder: one line per message,
// "{seconds} {message}\n", for people to read; the launcher never reads it back. Above 2 MiB the
// log is moved aside to "launcher.log.1" (one older file) before the next line is written.
//
// Callable from any thread and any process at the same time, without locks: every line is one
// append through its own handle, so lines never mix, though their order across writers is not
// defined. Nothing here ever fails its caller: a problem with the log only loses that line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qlm {

// A log of more than this many bytes is moved aside before the next line; one of exactly this
// size stays in place.
inline constexpr std::uintmax_t kLogRotateAbove = 2 * 1024 * 1024;

// Appends one line stamped with the system clock to the log of `data_dir`, creating the folder
// when missing. Every failure is ignored.
void append_log_line(const std::filesystem::path& data_dir, std::string_view message) noexcept;

// The message with every code point below U+0020 and from U+007F to U+009F replaced by a blank;
// everything else unchanged (bytes that are not UTF-8 become U+FFFD, so the log stays UTF-8).
[[nodiscard]] std::string sanitize_log_text(std::string_view message);

// One whole log line as written at `now`: whole seconds since 1970 (0 before 1970), a blank,
// the sanitised message and a line feed.
[[nodiscard]] std::string log_line(std::chrono::system_clock::time_point now, std::string_view message);

}  // namespace qlm
