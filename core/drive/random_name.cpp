/*
 * Fills 16 bytes from getrandom, sets the version and variant bits of a version-4 UUID, and writes
 * the bytes as 32 lower-case hex digits.
 */
#include "core/drive/random_name.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "core/unexpected_failure.hpp"

namespace tn::drive {

std::string random_uuid_hex() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom can return fewer bytes than asked for or be interrupted, so the loop continues
    // until all 16 are filled.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw UnexpectedFailure("the system's random source failed");
    }
    filled += static_cast<std::size_t>(n);
  }
  // The high nibble of byte 6 becomes 4 (the version); the top two bits of byte 8 become 10 (the
  // variant).
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

}  // namespace tn::drive
