/*
 * Decodes minisign public keys and signature texts and verifies signatures with libsodium. Key and
 * signature lines are Base64 with fixed decoded lengths: 42 bytes for a key and 74 for a signature
 * line. minisign_verify first checks the key id and the prehashed algorithm, then verifies the
 * Ed25519 signature over the BLAKE2b-512 digest of the document, and last the global signature
 * over the signature bytes followed by the trusted comment.
 */
#include <sodium.h>

#include <algorithm>
#include <string>

#include "platform/minisign.h"

namespace qlm::platform {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

// A key line decodes to exactly 42 bytes: "Ed", the 8-byte key id, then the 32-byte public key. A
// trailing carriage return is dropped first.
std::optional<MinisignPublicKey> decode_key_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::array<std::uint8_t, 42> raw{};
  size_t length = 0;
  // With no end pointer given, libsodium fails unless the whole line decodes, so trailing
  // characters are refused.
  if (sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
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
  // Text with no line feed is taken as the key line alone.
  if (newline == std::string_view::npos) return decode_key_line(text);
  std::string_view comment = text.substr(0, newline);
  std::string_view rest = text.substr(newline + 1);
  if (!comment.starts_with(kUntrustedPrefix)) return std::nullopt;
  // One final line feed is allowed; any other line feed after the key line refuses the text. For
  // example, "untrusted comment: x\nKEY\n" leaves "KEY" to decode.
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  return decode_key_line(rest);
}

}  // namespace qlm::platform

namespace qlm::platform {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void sodium_ready() {
  // sodium_init runs once, on the first call, under the language's guarantee for initialising
  // local statics; its result is not looked at.
  static const int ready = sodium_init();
  (void)ready;
}

// The next line of `text` from `pos` without its line end; nothing when the text has ended.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& pos) {
  // A last line without a line feed is still returned; after a final line feed nothing more is, so
  // that empty tail yields no line.
  if (pos >= text.size()) return std::nullopt;
  std::size_t end = text.find('\n', pos);
  std::string_view line;
  if (end == std::string_view::npos) {
    line = text.substr(pos);
    pos = text.size();
  } else {
    line = text.substr(pos, end - pos);
    pos = end + 1;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

template <std::size_t N>
bool decode_base64_exact(std::string_view line, std::array<std::uint8_t, N>& out) {
  std::array<std::uint8_t, N + 3> raw{};
  std::size_t length = 0;
  const char* end = nullptr;
  // With an end pointer, libsodium stops at the first character it cannot decode and still
  // succeeds, so the end must reach the line's end and the length must equal N exactly.
  if (sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != line.data() + line.size() || length != N) {
    return false;
  }
  std::copy_n(raw.begin(), N, out.begin());
  return true;
}

}  // namespace

Result<MinisignSignature> decode_minisign_signature(std::string_view text) {
  std::size_t pos = 0;
  auto untrusted = next_line(text, pos);
  auto signature_line = next_line(text, pos);
  auto comment_line = next_line(text, pos);
  auto global_line = next_line(text, pos);
  // All four lines must exist; the first one is read only to move past it.
  if (!untrusted || !signature_line || !comment_line || !global_line) {
    return fail("incomplete signature (four lines expected)");
  }
  // The signature line decodes to 74 bytes: 2 of algorithm, 8 of key id and 64 of signature.
  std::array<std::uint8_t, 74> raw{};
  if (!decode_base64_exact(*signature_line, raw)) return fail("invalid encoding of the signature");
  MinisignSignature sig;
  std::copy_n(raw.begin(), 2, sig.algorithm.begin());
  std::copy_n(raw.begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw.begin() + 10, 64, sig.signature.begin());
  // Both "ED" (prehashed) and "Ed" (legacy) decode; minisign_verify refuses the legacy form later.
  if (sig.algorithm[0] != 'E' || (sig.algorithm[1] != 'D' && sig.algorithm[1] != 'd')) {
    return fail("unsupported signature algorithm");
  }
  if (!comment_line->starts_with(kTrustedPrefix)) return fail("trusted comment line missing");
  sig.trusted_comment = std::string(comment_line->substr(kTrustedPrefix.size()));
  if (!decode_base64_exact(*global_line, sig.global_signature)) {
    return fail("invalid encoding of the global signature");
  }
  // Only line feeds, carriage returns, spaces and tabs may follow the fourth line.
  for (char c : text.substr(pos)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
      return fail("unexpected text after the signature");
  }
  return sig;
}

bool minisign_verify(const MinisignSignature& signature, std::string_view document,
                     const MinisignPublicKey& key) {
  // libsodium is initialised before any of its crypto calls.
  sodium_ready();
  if (signature.key_id != key.key_id) return false;
  if (!signature.prehashed()) return false;
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  // Unkeyed BLAKE2b with 64 bytes of output gives the digest that the prehashed signature covers.
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(document.data()), document.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                  key.public_key.data()) != 0) {
    return false;
  }
  // The global signature covers the 64 signature bytes followed directly by the trusted comment,
  // with nothing between them.
  std::string signed_part(reinterpret_cast<const char*>(signature.signature.data()),
                          signature.signature.size());
  signed_part += signature.trusted_comment;
  return crypto_sign_verify_detached(signature.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(signed_part.data()),
                                     signed_part.size(), key.public_key.data()) == 0;
}

}  // namespace qlm::platform
