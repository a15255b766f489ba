/*
 * Wraps OpenSSL's EVP digest calls. Algorithm fetches an EVP_MD once and keeps it in a
 * function-local static, and each Digest allocates its own EVP_MD_CTX started from it. Every
 * failed OpenSSL call becomes std::runtime_error. hex() finalises the context, and sha256_hex
 * builds a fresh Digest for each call.
 */
#include "core/crypto/digest.hpp"

#include <stdexcept>

namespace tn::crypto {

Algorithm::Algorithm(const char* name) : md_(EVP_MD_fetch(nullptr, name, nullptr)) {
  if (!md_) throw std::runtime_error(std::string(name) + " is not available");
}

const Algorithm& Algorithm::sha256() {
  // A function-local static is initialised once, safely across threads, on the first call; if the
  // fetch throws, the next call tries again.
  static const Algorithm algorithm("SHA256");
  return algorithm;
}

const Algorithm& Algorithm::md5() {
  static const Algorithm algorithm("MD5");
  return algorithm;
}

Digest::Digest(const Algorithm& algorithm) : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), algorithm.md(), nullptr) != 1) {
    throw std::runtime_error("OpenSSL could not start a digest");
  }
}

void Digest::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("OpenSSL could not update a digest");
  }
}

std::string Digest::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out, &length) != 1) {
    throw std::runtime_error("OpenSSL could not finish a digest");
  }
  return to_hex({out, length});
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high nibble comes first, so byte 0x3a becomes "3a".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  auto digest = Digest::sha256();
  digest.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return digest.hex();
}

}  // namespace tn::crypto
