// Signatures made by the real minisign tool with a key pair made for the test.
#include "core/update/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/text/base64.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::update {
namespace {

// Views a string's bytes without copying, for verify and base64_encode, which take byte spans.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
using tn::test::read_file;

// Each test gets a sandbox with two password-less key pairs (-W) made by the minisign tool, a
// package written to disk, and the first public key already read.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    // pub/sec is the key every verify call checks against. other.pub/other.sec exists only to sign
    // with a different key.
    ASSERT_EQ(run("minisign -G -W -p pub -s sec"), 0);
    ASSERT_EQ(run("minisign -G -W -p other.pub -s other.sec"), 0);
    // 300000 'p' bytes then "end", so the byte flipped at 150000 lies well inside the data.
    package_ = std::string(300000, 'p') + "end";
    box_.write("package.tar.gz", package_);
    key_ = read_public_key_file(read_file(box_.path("pub")));
    ASSERT_TRUE(key_) << key_.error().text();
  }

  // Runs a shell command from the sandbox root with all output discarded. It returns std::system's
  // status, which is 0 on success.
  int run(const std::string& command) {
    return std::system(("cd '" + box_.root().string() + "' && " + command + " >/dev/null 2>&1").c_str());
  }

  // Signs the package: prehashed unless `legacy`.
  std::string sign(bool legacy, const std::string& secret = "sec") {
    // -l asks minisign for a legacy signature over the raw file. Without it, the signature is over
    // a hash of the file, which read_signature_file reports as prehashed.
    std::string flags = legacy ? "-l " : "";
    // -t sets the trusted comment that the tests read back and alter.
    EXPECT_EQ(run("minisign -S " + flags + "-s " + secret + " -m package.tar.gz -x package.sig -t 'threadnest 1.4.0'"),
              0);
    return read_file(box_.path("package.sig"));
  }

  test::Sandbox box_;
  std::string package_;
  // Starts as an error so the member holds a value until SetUp reads the real key.
  std::expected<MinisignKey, SignatureError> key_ = std::unexpected(SignatureError{});
};

TEST_F(Minisign, BothFormsVerify) {
  // Both forms must parse and verify, and prehashed must be the opposite of legacy.
  for (bool legacy : {false, true}) {
    auto signature = read_signature_file(sign(legacy));
    ASSERT_TRUE(signature) << signature.error().text();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "threadnest 1.4.0");
    EXPECT_TRUE(verify(*key_, *signature, bytes_of(package_))) << legacy;
  }
}

TEST_F(Minisign, KeyAndSignatureAlsoReadFromTheirBase64Form) {
  std::string key_file = read_file(box_.path("pub"));
  std::string sig_file = sign(false);
  // The key and signature files, base64-encoded whole, must read and verify the same as the files
  // themselves.
  auto key = read_public_key_base64(text::base64_encode(bytes_of(key_file)));
  auto signature = read_signature_base64(text::base64_encode(bytes_of(sig_file)));
  ASSERT_TRUE(key && signature);
  EXPECT_TRUE(verify(*key, *signature, bytes_of(package_)));
}

TEST_F(Minisign, AFlippedByteFails) {
  for (bool legacy : {false, true}) {
    auto signature = read_signature_file(sign(legacy));
    ASSERT_TRUE(signature);
    std::string changed = package_;
    // Flips the lowest bit of one byte. This must fail as a Mismatch, not as a format error.
    changed[150000] ^= 0x01;
    auto result = verify(*key_, *signature, bytes_of(changed));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SignatureError::Kind::Mismatch);
  }
}

TEST_F(Minisign, AnotherKeyFails) {
  auto signature = read_signature_file(sign(false, "other.sec"));
  ASSERT_TRUE(signature);
  auto result = verify(*key_, *signature, bytes_of(package_));
  ASSERT_FALSE(result);
  // A key id that differs from the key's gives WrongKey.
  EXPECT_EQ(result.error().kind, SignatureError::Kind::WrongKey);

  // Another key that claims our key id still fails on the signature itself.
  signature->key_id = key_->key_id;
  // With the forged id the ids match, so the failure moves to the signature check and becomes a
  // Mismatch.
  result = verify(*key_, *signature, bytes_of(package_));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SignatureError::Kind::Mismatch);
}

TEST_F(Minisign, AChangedTrustedCommentFails) {
  std::string text = sign(false);
  auto at = text.find("threadnest 1.4.0");
  ASSERT_NE(at, std::string::npos);
  // 16 is the length of the found text, and the new text has the same length, so the file still
  // parses and only the trusted comment differs.
  text.replace(at, 16, "threadnest 9.9.9");
  auto signature = read_signature_file(text);
  ASSERT_TRUE(signature);
  auto result = verify(*key_, *signature, bytes_of(package_));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SignatureError::Kind::Mismatch);
}

// Key texts that must be refused: empty, a comment with no key line, a key line far too short, a
// first line that does not start with "untrusted comment:", and a key line of a signature scheme.
TEST(MinisignText, BrokenFilesAreRefused) {
  const char* keys[] = {"", "untrusted comment: x\n", "untrusted comment: x\nRWT/\n",
                        "comment: x\nRWT/pZL/3QYRfjU0ZSildnQtSDTPSkXvZdlNDEUX1sU7XYz5hO3zHCox\n",
                        // "ED" is a signature scheme, not a key scheme.
                        "untrusted comment: x\nRUT/pZL/3QYRfjU0ZSildnQtSDTPSkXvZdlNDEUX1sU7XYz5hO3zHCox\n"};
  for (const char* text : keys) EXPECT_FALSE(read_public_key_file(text)) << text;
  // Windows line endings in an otherwise valid key file are accepted.
  EXPECT_TRUE(
      read_public_key_file("untrusted comment: x\r\nRWT/pZL/3QYRfjU0ZSildnQtSDTPSkXvZdlNDEUX1sU7XYz5hO3zHCox\r\n"));

  // Signature texts refused: empty, data lines that hold too little, empty data lines, and text
  // without the expected layout.
  const char* signatures[] = {"", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n",
                              "untrusted comment: x\n\ntrusted comment: y\n\n", "not a signature"};
  for (const char* text : signatures) EXPECT_FALSE(read_signature_file(text)) << text;
  // Text that is not base64 is refused by both base64 readers.
  EXPECT_FALSE(read_signature_base64("!!!"));
  EXPECT_FALSE(read_public_key_base64("!!!"));
}

}  // namespace
}  // namespace tn::update
