/*
 * Turns an error number into the system's message followed by the number, as in "... (os error
 * 2)".
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qlm::platform {

std::string system_error_text(int error_number) {
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

std::string last_error_text() { return system_error_text(errno); }

}  // namespace qlm::platform
