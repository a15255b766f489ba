#pragma once
// AES-256-GCM with a key set once and a fresh nonce per chunk; shared by the writer and reader.
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>

#include "core/tne1/format.hpp"

namespace tn::tne1 {

class Gcm {
 public:
  enum class Direction { Seal, Open };
  // The key must be kKeySize bytes (checked by the callers, which report BadKey).
  Gcm(std::span<const std::uint8_t> key, Direction direction);

  // Encrypts `plaintext` into out[0, n) and writes the tag to out[n, n + 16).
  void seal(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
            std::uint8_t* out);
  // The same in steps, for a record sent out while it is being made: begin, then update over
  // consecutive parts of the plaintext, then finish for the tag.
  void begin_seal(const Nonce& nonce, std::span<const std::uint8_t> aad);
  void update_seal(std::span<const std::uint8_t> plaintext, std::uint8_t* out);
  void finish_seal(std::uint8_t* tag);

  // Decrypts `record` (ciphertext then tag) into out; false when the tag does not verify. `out`
  // may be the record's own first byte: the record is then opened where it lies.
  bool open(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> record,
            std::uint8_t* out);

 private:
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_;
};

}  // namespace tn::tne1
