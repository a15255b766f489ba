#pragma once
// Signatures in the minisign format: an Ed25519 key with an 8-byte key id, signatures over the
// bytes themselves ("Ed") or over their BLAKE2b-512 digest ("ED"), and a global signature that
// binds the trusted comment to the signature.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tn::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

struct SignatureError {
  enum class Kind { BadKey, BadSignature, WrongKey, Mismatch };
  Kind kind = Kind::BadSignature;
  std::string detail;
  std::string text() const;
};

// The two-line public key file ("untrusted comment: ...", then the base64 of "Ed", the key id
// and the key).
std::expected<MinisignKey, SignatureError> read_public_key_file(std::string_view text);
// The same file given as one base64 text, as our configuration holds it.
std::expected<MinisignKey, SignatureError> read_public_key_base64(std::string_view text);

// The four-line .minisig text.
std::expected<MinisignSignature, SignatureError> read_signature_file(std::string_view text);
// The same text given as one base64 text, as the release manifest holds it.
std::expected<MinisignSignature, SignatureError> read_signature_base64(std::string_view text);

// Checks the signature and the global signature of `bytes` against the key; a signature made by
// another key id fails without trying.
std::expected<void, SignatureError> verify(const MinisignKey& key, const MinisignSignature& signature,
                                           std::span<const std::uint8_t> bytes);

}  // namespace tn::update
