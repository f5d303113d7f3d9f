// The system's error text: the operating system's message followed by " (os error N)".
#pragma once

#include <string>

namespace qlm::platform {

[[nodiscard]] std::string system_error_text(int error_number);

// The system error text of the calling thread's last error (errno).
[[nodiscard]] std::string last_error_text();

}  // namespace qlm::platform
