/*
 * Wraps an OpenSSL digest context: a constructor starts SHA-256 or MD5, update feeds pieces in the
 * order given, and hex finishes the digest and writes it as lower-case hexadecimal. Every OpenSSL
 * failure becomes a runtime_error.
 */
#include "core/tne1/digest.hpp"

#include <stdexcept>

namespace tn::tne1 {

Digest::Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) {
    throw std::runtime_error("OpenSSL could not start a digest");
  }
}

Digest Digest::sha256() { return Digest(EVP_sha256()); }
Digest Digest::md5() { return Digest(EVP_md5()); }

void Digest::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("OpenSSL could not update a digest");
  }
}

std::string Digest::hex() {
  // EVP_MAX_MD_SIZE fits the largest digest; length comes back as 32 for SHA-256 and 16 for MD5.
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
    // Each byte becomes two digits, high nibble first: 0x3A gives "3a".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace tn::tne1
