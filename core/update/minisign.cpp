/*
 * Reads minisign public keys and signature files, given as text or as base64 of that text, and
 * verifies bytes against them with OpenSSL. lines_of splits the text into lines, each base64 line
 * is checked for its exact length and its two-letter scheme tag, and fixed offsets copy out the
 * key id, the public key and the signatures. verify first compares key ids, then checks the main
 * Ed25519 signature over either the bytes or their BLAKE2b-512 digest, and last the global
 * signature over the signature followed by the trusted comment.
 */
#include "core/update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/text/base64.hpp"

namespace tn::update {
namespace {

using Kind = SignatureError::Kind;

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::unexpected<SignatureError> fail(Kind kind, std::string detail) {
  return std::unexpected(SignatureError{kind, std::move(detail)});
}

// Splits on "\n", dropping one "\r" before it; a final newline gives no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // For "a\r\nb\n" the loop yields "a" and then "b", and stops on the empty rest, so no empty
  // third line appears; a last line without a newline ends the loop at the npos break.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Gives nullopt for text that is not base64; the decoded bytes are taken as characters without any
// check of their contents.
std::optional<std::string> decoded_text(std::string_view base64) {
  auto bytes = text::base64_decode(base64);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool ed25519_verify(const MinisignKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  // The raw 32-byte key is wrapped as an OpenSSL key on each call; failure to build the key or the
  // context counts as a failed verification, not an error.
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()),
               EVP_PKEY_free);
  if (!pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest argument is null and EVP_DigestVerify checks
  // the whole message in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> bytes) {
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

std::string SignatureError::text() const {
  std::string_view what;
  switch (kind) {
    case Kind::BadKey: what = "the update key cannot be read"; break;
    case Kind::BadSignature: what = "the update signature cannot be read"; break;
    case Kind::WrongKey: what = "the update was signed with another key"; break;
    case Kind::Mismatch: what = "the update signature does not match"; break;
  }
  // With no detail, only the kind's text is given; otherwise "kind: detail", for example "the
  // update signature does not match: the trusted comment".
  return detail.empty() ? std::string(what) : std::string(what) + ": " + detail;
}

std::expected<MinisignKey, SignatureError> read_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  // Exactly two lines: the comment line, then the key line; any further non-empty line fails.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail(Kind::BadKey, "not a key file");
  auto bytes = text::base64_decode(lines[1]);
  // 42 bytes: the 2-byte tag, the 8-byte key id at offset 2 and the 32-byte key at offset 10.
  if (!bytes || bytes->size() != 42) return fail(Kind::BadKey, "the key line is not 42 bytes of base64");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail(Kind::BadKey, "not an Ed25519 key");
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
  return key;
}

std::expected<MinisignKey, SignatureError> read_public_key_base64(std::string_view text) {
  auto file = decoded_text(text);
  if (!file) return fail(Kind::BadKey, "not base64");
  return read_public_key_file(*file);
}

std::expected<MinisignSignature, SignatureError> read_signature_file(std::string_view text) {
  auto lines = lines_of(text);
  // Four lines: untrusted comment, signature, trusted comment and global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(Kind::BadSignature, "not a signature file");
  }
  auto bytes = text::base64_decode(lines[1]);
  // 74 bytes: the 2-byte tag, the 8-byte key id at offset 2 and the 64-byte signature at offset
  // 10.
  if (!bytes || bytes->size() != 74) return fail(Kind::BadSignature, "the signature line is not 74 bytes of base64");
  MinisignSignature signature;
  // The tag's second letter picks the scheme: lower-case 'd' signs the bytes, upper-case 'D' signs
  // their digest.
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    signature.prehashed = false;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    signature.prehashed = true;
  } else {
    return fail(Kind::BadSignature, "unknown signature scheme");
  }
  std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
  // Kept exactly as written after the prefix, since the global signature is checked over these
  // bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = text::base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail(Kind::BadSignature, "the global signature is not 64 bytes");
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

std::expected<MinisignSignature, SignatureError> read_signature_base64(std::string_view text) {
  auto file = decoded_text(text);
  if (!file) return fail(Kind::BadSignature, "not base64");
  return read_signature_file(*file);
}

std::expected<void, SignatureError> verify(const MinisignKey& key, const MinisignSignature& signature,
                                           std::span<const std::uint8_t> bytes) {
  // Compared before any cryptography, so a signature from another key reports WrongKey with no
  // detail.
  if (signature.key_id != key.key_id) return fail(Kind::WrongKey, {});
  bool good = false;
  if (signature.prehashed) {
    auto digest = blake2b512(bytes);
    // A digest that cannot be computed fails the same way as a signature that does not match.
    good = digest && ed25519_verify(key, *digest, signature.signature);
  } else {
    good = ed25519_verify(key, bytes, signature.signature);
  }
  if (!good) return fail(Kind::Mismatch, {});
  // The global signature covers the signature and the trusted comment, so the comment (which
  // names the file and its time) cannot be swapped.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key, global_message, signature.global_signature)) {
    return fail(Kind::Mismatch, "the trusted comment");
  }
  // Reached only when both signatures check.
  return {};
}

}  // namespace tn::update
