// Address rules: every address the launcher uses is an absolute https address with a host and
// no user information; downloads must sit on the feed's own origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zo_launcher/result.h"

namespace qlm {

// The parts of an address that decide where a request goes. The default port is never filled
// in: no port and ":443" are different origins.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;

  friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of an https address, or an error text ending with the address.
[[nodiscard]] Result<Origin> parse_origin(std::string_view address);

// Nothing when `address` has the origin of `base` (the feed base address), else an error text.
[[nodiscard]] Status check_same_origin(std::string_view address, std::string_view base);

}  // namespace qlm
