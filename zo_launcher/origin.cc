#include "zo_launcher/origin.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace qlm {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// One part of a parsed URL; nothing when the URL does not have it.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  CurlText value;
  if (curl_url_get(url, part, &value.text, 0) != CURLUE_OK || value.text == nullptr) {
    return std::nullopt;
  }
  return std::string(value.text);
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The authority as written: the text between "//" and the next "/", "?" or "#".
std::optional<std::string_view> written_authority(std::string_view address) {
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view rest = address.substr(colon + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Whether the text is an authority alone ("host" or "host:port", optionally with a path), which
// has no scheme even though a URI parser may read the host as one.
bool is_authority_form(std::string_view address) {
  size_t colon = address.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view after = address.substr(colon + 1);
  std::string_view port = after.substr(0, after.find_first_of("/?#"));
  if (port.empty() || after.starts_with("/")) return false;
  return port.find_first_not_of("0123456789") == std::string_view::npos;
}

// The scheme at the start of a URI ("letter *( letter / digit / + / - / . )" before ":").
std::optional<std::string_view> leading_scheme(std::string_view address) {
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = address.substr(0, colon);
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return scheme;
}

}  // namespace

Result<Origin> parse_origin(std::string_view address) {
  if (is_authority_form(address)) return fail(fmt::format("no scheme: {}", address));
  // A scheme without "//" after it is a URI without an authority, which URL parsers refuse.
  if (auto scheme = leading_scheme(address); scheme && address.substr(scheme->size() + 1, 2) != "//") {
    if (ascii_lower(std::string(*scheme)) != "https") {
      return fail(fmt::format("only https is allowed: {}", address));
    }
    return fail(fmt::format("no host: {}", address));
  }
  UrlHandle url(curl_url());
  std::string text(address);
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY);
  if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_NO_SCHEME) return fail(fmt::format("no scheme: {}", address));
  if (rc != CURLUE_OK) {
    return fail(fmt::format("not a URL ({}): {}", curl_url_strerror(rc), address));
  }
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return fail(fmt::format("no scheme: {}", address));
  if (ascii_lower(*scheme) != "https") return fail(fmt::format("only https is allowed: {}", address));
  auto authority = written_authority(address);
  if (!authority || authority->empty()) return fail(fmt::format("no host: {}", address));
  if (authority->find('@') != std::string_view::npos) {
    return fail(fmt::format("user info is not allowed: {}", address));
  }
  // The host as the address writes it: the parser's own form may be normalised ("127.1" read
  // as "127.0.0.1", percent escapes decoded), and origins compare the written hosts.
  std::string_view host = *authority;
  host = host.starts_with('[') ? host.substr(0, host.find(']') + 1) : host.substr(0, host.find(':'));
  if (host.empty()) return fail(fmt::format("no host: {}", address));
  Origin origin{"https", ascii_lower(std::string(host)), std::nullopt};
  if (auto port = url_part(url.get(), CURLUPART_PORT)) {
    origin.port = static_cast<std::uint16_t>(std::stoul(*port));
  }
  return origin;
}

Status check_same_origin(std::string_view address, std::string_view base) {
  auto base_origin = parse_origin(base);
  if (!base_origin) return fail(base_origin.error());
  auto origin = parse_origin(address);
  if (!origin) return fail(origin.error());
  if (*origin != *base_origin) {
    return fail(fmt::format("{} is not on the update server {}://{}", address,
                            base_origin->scheme, base_origin->host));
  }
  return {};
}

}  // namespace qlm
