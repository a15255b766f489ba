#pragma once
// An independent TNE1 writer and reader written straight on OpenSSL's EVP calls, so that tests
// check our objects against the format itself rather than against our own code.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tn::test {

using Bytes = std::vector<std::uint8_t>;

// The whole object for `plaintext` with the given base nonce.
Bytes reference_seal(std::span<const std::uint8_t> key, const std::array<std::uint8_t, 12>& nonce,
                     std::uint32_t chunk_size, std::string_view object_id, std::span<const std::uint8_t> plaintext);

// The plaintext of a whole object, or nothing when anything about it is wrong.
std::optional<Bytes> reference_open(std::span<const std::uint8_t> key, std::string_view object_id,
                                    std::uint64_t plaintext_size, std::span<const std::uint8_t> object);

// Digests as lower-case hexadecimal digits, straight from EVP_Digest.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string md5_hex(std::span<const std::uint8_t> bytes);

// Bytes of a text, and a repeatable pseudo-random filling for test files.
Bytes bytes_of(std::string_view text);
Bytes pattern_bytes(std::size_t size, std::uint32_t seed = 1);

}  // namespace tn::test
