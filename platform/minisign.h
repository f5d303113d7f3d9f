// The minisign formats: public keys, and (for the feed) signature verification.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qlm::platform {

// One minisign Ed25519 public key.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Decodes the two-line public-key file form ("untrusted comment: …", newline, the Base64 key
// line, optional final newline) or, when `text` holds no line feed, the Base64 key line alone.
// Nothing when the text is not a valid Ed25519 minisign public key.
[[nodiscard]] std::optional<MinisignPublicKey> decode_minisign_public_key(std::string_view text);

}  // namespace qlm::platform
