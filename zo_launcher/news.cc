#include "zo_launcher/news.h"

#include <fmt/format.h>

#include "platform/shell.h"
#include "zo_launcher/build_info.h"
#include "zo_launcher/origin.h"
#include "zo_launcher/text.h"

namespace qlm {
namespace {

// Whether every character is visible and not white space (bytes that are not UTF-8 fail too).
bool is_plain(std::string_view link) {
  std::size_t pos = 0;
  while (pos < link.size()) {
    auto cp = decode_utf8(link, pos);
    if (!cp) return false;
    // The test uses <= 0x20, so unlike the log cleaning it also rejects the plain space;
    // undecodable bytes fail one line above.
    if (*cp <= 0x20 || (*cp >= 0x7F && *cp <= 0x9F) || is_unicode_white_space(*cp)) return false;
  }
  return true;
}

bool is_website_host(std::string_view host) {
  std::string_view site = build::kWebsiteHost;
  return host == site || (host.starts_with("www.") && host.substr(4) == site);
}

}  // namespace

Status check_news_link(std::string_view link) {
  auto origin = parse_origin(link);
  if (!origin) return fail(origin.error());
  if (origin->port) return fail(fmt::format("a port is not allowed: {}", link));
  if (!is_website_host(origin->host)) return fail(fmt::format("not the game's website: {}", link));
  if (!is_plain(link)) return fail(fmt::format("not a plain link: {}", link));
  return {};
}

Status open_news_link(std::string_view link) {
  if (auto ok = check_news_link(link); !ok) return ok;
  if (auto opened = platform::open_link(link); !opened) {
    return fail(fmt::format("could not open the link (code {})", opened.error()));
  }
  return {};
}

}  // namespace qlm
