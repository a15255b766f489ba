// Feeds any bytes to the minisign key and signature readers, and checks whatever reads against a
// fixed key and message: nothing may crash, and nothing made of fuzz bytes may verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tn::update::read_public_key_file(text);
  (void)tn::update::read_public_key_base64(text);
  auto signature = tn::update::read_signature_file(text);
  if (!signature) signature = tn::update::read_signature_base64(text);
  if (!signature) return 0;
  tn::update::MinisignKey key;
  key.key_id = signature->key_id;
  key.public_key.fill(0x42);
  const std::uint8_t message[] = {'p', 'a', 'c', 'k'};
  if (tn::update::verify(key, *signature, message)) std::abort();
  return 0;
}
