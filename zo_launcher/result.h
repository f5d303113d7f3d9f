// Errors are values: an operation gives its result or one human-readable error text, built
// where the failure happens; callers wrap the text, never reword it.
#pragma once

#include <expected>
#include <string>

namespace qlm {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

// The failure value of a Result or Status.
[[nodiscard]] inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace qlm
