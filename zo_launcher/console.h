// The console lines of the launcher: written to the standard output or standard error that the
// process inherited, one line each, flushed at once. The caller sees them only when it gave the
// process such a stream; a stream that is closed, full, or a pipe whose reader has gone only
// loses the line: a failed write never throws, never ends the process and never changes what a
// run does or its exit code.
#pragma once

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qlm {

// Writes `text` and a line feed to `stream` and flushes it; every failure is ignored.
void print_line(std::FILE* stream, std::string_view text) noexcept;

template <class... Args>
void print_line(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  print_line(stream, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace qlm
