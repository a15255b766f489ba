#pragma once
// SHA-256 and MD5 over bytes fed in pieces, and the lower-case hexadecimal form of digests.
//
//   auto digest = tn::crypto::Digest::sha256();
//   digest.update(bytes);
//   std::string hex = digest.hex();               // 64 digits
//   tn::crypto::sha256_hex("abc");                // the same for one text at once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace tn::crypto {

// A digest implementation looked up once. Looking one up by name for every use takes a lock that
// OpenSSL 3 shares between all threads, which many hashing threads would queue on.
class Algorithm {
 public:
  // The program's shared SHA-256 and MD5, looked up on first use.
  static const Algorithm& sha256();
  static const Algorithm& md5();

  const EVP_MD* md() const { return md_.get(); }

 private:
  explicit Algorithm(const char* name);
  struct Free {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
  };
  std::unique_ptr<EVP_MD, Free> md_;
};

class Digest {
 public:
  explicit Digest(const Algorithm& algorithm);
  static Digest sha256() { return Digest(Algorithm::sha256()); }
  static Digest md5() { return Digest(Algorithm::md5()); }

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string to_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tn::crypto
