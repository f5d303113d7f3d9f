/*
 * Builds minisign keys and signatures for tests, either by running the minisign tool on the test
 * PKI's key files or by assembling the binary records itself with libsodium. Each record is an
 * algorithm tag, an 8-byte key id and key or signature bytes, written as a Base64 line.
 * sodium_init must succeed before libsodium's random and signing calls, so the functions using
 * them call it first.
 */
#include "tests/support/signing.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/https_server.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/settings.h"

namespace qlm::test {
namespace {

std::string base64(const std::uint8_t* data, std::size_t size) {
  // The encoded length counts the terminating NUL, so the string is then cut to the text libsodium
  // actually wrote.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  std::string hex;
  // Prints the bytes from last to first, two uppercase hex digits each, that is the 8-byte id read
  // as a little-endian number.
  for (int i = 7; i >= 0; --i) hex += fmt::format("{:02X}", id[static_cast<std::size_t>(i)]);
  return hex;
}

}  // namespace

platform::MinisignPublicKey SigningKey::public_key() const {
  platform::MinisignPublicKey key;
  key.key_id = key_id;
  // The second half of libsodium's 64-byte secret key is the public key.
  std::copy_n(secret_key.begin() + 32, 32, key.public_key.begin());
  return key;
}

std::string SigningKey::public_key_text() const {
  // 42 bytes: the two-letter algorithm tag, the 8-byte key id at offset 2 and the 32-byte public
  // key at offset 10.
  std::array<std::uint8_t, 42> raw{};
  raw[0] = 'E';
  raw[1] = 'd';
  std::copy_n(key_id.begin(), 8, raw.begin() + 2);
  std::copy_n(secret_key.begin() + 32, 32, raw.begin() + 10);
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_hex(key_id),
                     base64(raw.data(), raw.size()));
}

std::filesystem::path key_path(int number, std::string_view extension) {
  return test_pki() / fmt::format("key{}{}", number, extension);
}

SigningKey load_signing_key(int number) {
  std::string text = read_file(key_path(number, ".sec"));
  std::size_t newline = text.find('\n');
  // Skips the comment line; with no newline at all, npos + 1 wraps to 0 and the whole text is
  // decoded. A missing file reads as "" and fails the decoding below.
  std::string line = text.substr(newline + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::array<std::uint8_t, 158> raw{};
  std::size_t length = 0;
  if (sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != raw.size() || raw[2] != 0 || raw[3] != 0) {
    throw std::runtime_error("not an unencrypted minisign secret key: " +
                             key_path(number, ".sec").string());
  }
  SigningKey key;
  // The key id sits at offset 54, followed at 62 by the 64-byte libsodium secret key.
  std::copy_n(raw.begin() + 54, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 62, 64, key.secret_key.begin());
  return key;
}

SigningKey generate_signing_key() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  SigningKey key;
  std::array<std::uint8_t, 32> pk{};
  // The separate public key is dropped: it is also the second half of secret_key.
  crypto_sign_keypair(pk.data(), key.secret_key.data());
  // The key id is random, so it matches a test PKI key only by chance.
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::vector<platform::MinisignPublicKey> release_keys() {
  std::vector<platform::MinisignPublicKey> keys;
  for (int n : {1, 2}) {
    // Throws rather than returning fewer keys, so a caller always gets key1, then key2.
    auto key = parse_release_key(read_file(key_path(n, ".pub")));
    if (!key) throw std::runtime_error("test key does not parse");
    keys.push_back(*key);
  }
  return keys;
}

std::string sign_file(const std::filesystem::path& file, int number,
                      std::string_view trusted_comment) {
  std::filesystem::path signature = file.string() + ".minisig";
  RunResult result =
      run_program({"/usr/bin/minisign", "-S", "-s", key_path(number, ".sec").string(), "-m",
                   file.string(), "-x", signature.string(), "-t", std::string(trusted_comment)});
  if (result.exit_code != 0) {
    throw std::runtime_error("minisign failed: " + result.out + result.err);
  }
  return read_file(signature);
}

std::string sodium_signature(std::string_view document, const SigningKey& key,
                             std::string_view trusted_comment, const SignatureOptions& options) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  // 74 bytes: the tag, the key id at offset 2 and the 64-byte signature at offset 10.
  std::array<std::uint8_t, 74> line{};
  line[0] = 'E';
  // 'Ed' signs the document itself; 'ED' signs its 64-byte BLAKE2b hash, which is
  // crypto_generichash with no key.
  line[1] = options.legacy ? 'd' : 'D';
  std::copy_n(key.key_id.begin(), 8, line.begin() + 2);
  std::uint8_t* sig = line.data() + 10;
  if (options.legacy) {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(document.data()),
                         document.size(), key.secret_key.data());
  } else {
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(document.data()), document.size(),
                       nullptr, 0);
    crypto_sign_detached(sig, nullptr, digest.data(), digest.size(), key.secret_key.data());
  }
  // The global signature covers the 64 signature bytes followed by the comment. An override
  // changes only what is signed, not the trusted comment that is printed, so checking the comment
  // fails.
  std::string covered(reinterpret_cast<const char*>(sig), 64);
  covered += options.signed_comment_override.empty() ? std::string(trusted_comment)
                                                     : options.signed_comment_override;
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                       key.secret_key.data());
  // Flipping one bit makes the global signature invalid while it stays Base64 of the right length.
  if (options.break_global) global[0] ^= 0x01;
  return fmt::format("untrusted comment: signature from a test key\n{}\ntrusted comment: {}\n{}\n",
                     base64(line.data(), line.size()), trusted_comment,
                     base64(global.data(), global.size()));
}

}  // namespace qlm::test
