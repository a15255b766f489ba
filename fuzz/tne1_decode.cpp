// Arbitrary bytes into the TNE1 reader. Input layout: 1 byte piece size, 4 bytes plaintext size
// (big-endian, kept small), 1 byte object id length (0 to 15) and that many id bytes, then the
// object. The key is fixed so that kept inputs can hold real objects for the fuzzer to mutate.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/tne1/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tn::tne1;
  std::array<std::uint8_t, kKeySize> key;
  key.fill(0x42);
  if (size < 6) return 0;
  const std::size_t piece = std::size_t{data[0]} * 97 + 1;
  const std::uint64_t plaintext_size =
      ((std::uint64_t{data[1]} << 24) | (std::uint64_t{data[2]} << 16) | (std::uint64_t{data[3]} << 8) | data[4]) %
      (1u << 22);
  const std::size_t id_length = data[5] % 16;
  if (size < 6 + id_length) return 0;
  const std::string_view id(reinterpret_cast<const char*>(data + 6), id_length);
  const std::span<const std::uint8_t> object(data + 6 + id_length, size - 6 - id_length);

  auto whole = decrypt_object(key, id, plaintext_size, object);

  auto decoder = Tne1Decoder::create(key, plaintext_size, id);
  if (!decoder) __builtin_trap();
  Bytes plaintext;
  std::expected<void, Tne1Error> result;
  for (std::size_t at = 0; at < object.size() && result; at += piece) {
    result = decoder->feed(object.subspan(at, std::min(piece, object.size() - at)), plaintext);
  }
  if (result) result = decoder->finish();

  // So must taking each chunk's plaintext where it was opened.
  auto handing = Tne1Decoder::create(key, plaintext_size, id);
  if (!handing) __builtin_trap();
  Bytes handed;
  Bytes scratch;
  std::expected<void, Tne1Error> handed_result;
  for (std::size_t at = 0; at < object.size() && handed_result; at += piece) {
    handed_result =
        handing->feed(object.subspan(at, std::min(piece, object.size() - at)), scratch,
                      [&](std::span<const std::uint8_t> p) { handed.insert(handed.end(), p.begin(), p.end()); });
  }
  if (handed_result) handed_result = handing->finish();
  if (handed_result != result || handed != plaintext) __builtin_trap();

  // Reading in pieces must agree with reading the whole object.
  if (whole.has_value() != result.has_value()) __builtin_trap();
  if (whole) {
    if (whole->size() != plaintext_size || *whole != plaintext) __builtin_trap();
    const std::uint64_t chunk_size = (std::uint64_t{object[5]} << 24) | (std::uint64_t{object[6]} << 16) |
                                     (std::uint64_t{object[7]} << 8) | object[8];
    if (object.size() != encrypted_size(plaintext_size, chunk_size)) __builtin_trap();
  } else if (whole.error() != result.error()) {
    __builtin_trap();
  }
  return 0;
}
