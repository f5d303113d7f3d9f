// The minisign formats: public keys, signatures, and the verification of a signed document
// (Ed25519 over BLAKE2b-512, libsodium underneath). Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zo_launcher/result.h"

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

// One decoded minisign signature file.
struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // "ED": over the BLAKE2b-512 digest; "Ed": legacy
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};  // Ed25519
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over `signature` then `trusted_comment`

  [[nodiscard]] bool prehashed() const { return algorithm[0] == 'E' && algorithm[1] == 'D'; }
};

// Decodes the four-line signature text: an untrusted comment line (not looked at), the Base64
// signature line (algorithm, key id, signature: 74 bytes), "trusted comment: " followed by the
// trusted comment, and the Base64 global signature (64 bytes). Lines end with a line feed,
// optionally preceded by a carriage return; only white space may follow the fourth line. The
// error is a short text of the verifier's own.
[[nodiscard]] Result<MinisignSignature> decode_minisign_signature(std::string_view text);

// Whether `key` accepts `signature` over `document`: the key ids match, the signature is
// prehashed (a legacy one is refused), the Ed25519 signature over the BLAKE2b-512 digest of the
// document verifies with the key, and so does the global signature over the signature bytes
// followed by the trusted comment.
[[nodiscard]] bool minisign_verify(const MinisignSignature& signature, std::string_view document,
                                   const MinisignPublicKey& key);

}  // namespace qlm::platform
