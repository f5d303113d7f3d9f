// Signatures for test feeds. Good signatures come from the real `minisign` tool with the test
// PKI's keys (key1, key2, key3 in QLM_TEST_PKI: key1 and key2 are the test launchers' release
// keys, key3 is a key no launcher trusts). Signatures the tool will not make (legacy, a wrong
// global signature, a forged key id) are made with libsodium from the same secret keys.
//
//   auto keys = qlm::test::release_keys();                      // key1, key2 as the launcher
//   parses them qlm::test::write_file(dir / "stable/game.json", json); qlm::test::sign_file(dir /
//   "stable/game.json", 1, "qlm game stable 1.0.0 1700000000");
//   // writes dir/stable/game.json.minisig
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/minisign.h"

namespace qlm::test {

// A minisign key pair as libsodium uses it.
struct SigningKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> secret_key{};  // libsodium's: seed followed by the public key
  [[nodiscard]] platform::MinisignPublicKey public_key() const;
  // The public-key file text ("untrusted comment: ...", newline, Base64 key line, newline).
  [[nodiscard]] std::string public_key_text() const;
};

// Paths of the test PKI's minisign keys: key_path(1, ".pub") is QLM_TEST_PKI/key1.pub.
[[nodiscard]] std::filesystem::path key_path(int number, std::string_view extension);

// A test key pair read from its unencrypted secret-key file (key1, key2 or key3).
[[nodiscard]] SigningKey load_signing_key(int number);

// A fresh key pair that no file and no launcher knows.
[[nodiscard]] SigningKey generate_signing_key();

// The release keys of the test launchers (key1, then key2), parsed from their files.
[[nodiscard]] std::vector<platform::MinisignPublicKey> release_keys();

// Signs `file` with the `minisign` tool and test key `number`, with the trusted comment; writes
// "{file}.minisig" and gives its text.
std::string sign_file(const std::filesystem::path& file, int number,
                      std::string_view trusted_comment);

// A signature text made with libsodium, in the minisign format.
struct SignatureOptions {
  bool legacy = false;                  // "Ed": Ed25519 over the document itself
  bool break_global = false;            // a global signature that does not verify
  std::string signed_comment_override;  // the global signature covers this instead (if set)
};
[[nodiscard]] std::string sodium_signature(std::string_view document, const SigningKey& key,
                                           std::string_view trusted_comment,
                                           const SignatureOptions& options = {});

}  // namespace qlm::test
