#include "platform/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <string>

namespace qlm::platform {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

std::optional<MinisignPublicKey> decode_key_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::array<std::uint8_t, 42> raw{};
  size_t length = 0;
  if (sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != raw.size()) {
    return std::nullopt;
  }
  if (raw[0] != 'E' || raw[1] != 'd') return std::nullopt;
  MinisignPublicKey key;
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.public_key.begin());
  return key;
}

}  // namespace

std::optional<MinisignPublicKey> decode_minisign_public_key(std::string_view text) {
  size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return decode_key_line(text);
  std::string_view comment = text.substr(0, newline);
  std::string_view rest = text.substr(newline + 1);
  if (!comment.starts_with(kUntrustedPrefix)) return std::nullopt;
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  return decode_key_line(rest);
}

}  // namespace qlm::platform
