#include "core/tne1/gcm.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace tn::tne1 {
namespace {

// OpenSSL failing on a valid key, nonce and length means the library itself is broken.
void check(int ok) {
  if (ok != 1) throw std::runtime_error("AES-256-GCM failed in OpenSSL");
}

// Fetched once: EVP_aes_256_gcm() makes OpenSSL look the cipher up again at every start, which
// cost a small upload more than setting its key.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (fetched == nullptr) throw std::runtime_error("AES-256-GCM is not available in OpenSSL");
    return fetched;
  }();
  return cipher;
}

}  // namespace

Gcm::Gcm(std::span<const std::uint8_t> key, Direction direction) : ctx_(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
  if (!ctx_) throw std::bad_alloc();
  if (direction == Direction::Seal) {
    check(EVP_EncryptInit_ex(ctx_.get(), aes_256_gcm(), nullptr, key.data(), nullptr));
  } else {
    check(EVP_DecryptInit_ex(ctx_.get(), aes_256_gcm(), nullptr, key.data(), nullptr));
  }
}

void Gcm::seal(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
               std::uint8_t* out) {
  begin_seal(nonce, aad);
  update_seal(plaintext, out);
  finish_seal(out + plaintext.size());
}

void Gcm::begin_seal(const Nonce& nonce, std::span<const std::uint8_t> aad) {
  int len = 0;
  check(EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data()));
  check(EVP_EncryptUpdate(ctx_.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())));
}

void Gcm::update_seal(std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  if (plaintext.empty()) return;
  int len = 0;
  check(EVP_EncryptUpdate(ctx_.get(), out, &len, plaintext.data(), static_cast<int>(plaintext.size())));
}

void Gcm::finish_seal(std::uint8_t* tag) {
  int len = 0;
  check(EVP_EncryptFinal_ex(ctx_.get(), tag, &len));
  check(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag));
}

bool Gcm::open(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> record,
               std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  const std::size_t n = record.size() - kTagSize;
  int len = 0;
  check(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()));
  check(EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())));
  if (n != 0) check(EVP_DecryptUpdate(ctx, out, &len, record.data(), static_cast<int>(n)));
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<std::uint8_t*>(record.data() + n)));
  return EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
}

}  // namespace tn::tne1
