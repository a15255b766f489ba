#pragma once
// SHA-256 and MD5 over bytes fed in pieces, written as lower-case hexadecimal digits.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>

namespace tn::tne1 {

class Digest {
 public:
  static Digest sha256();
  static Digest md5();

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string hex();

 private:
  explicit Digest(const EVP_MD* md);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace tn::tne1
