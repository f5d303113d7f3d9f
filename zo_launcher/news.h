// News links: a news item may carry an address that the window opens in the user's browser.
// Because the opener opens whatever it is given, only a plain https address on the game's own
// website (the built-in host or its "www." form, no port) is ever accepted.
#pragma once

#include <string_view>

#include "zo_launcher/result.h"

namespace qlm {

// Nothing when the link may be opened, else an error text ending with the link.
[[nodiscard]] Status check_news_link(std::string_view link);

// Checks the link again and hands it to the browser; returns once the opener has started,
// without waiting for the browser. Error: the check's text, or
// "could not open the link (code {})" with the error number of the failed start.
[[nodiscard]] Status open_news_link(std::string_view link);

}  // namespace qlm
