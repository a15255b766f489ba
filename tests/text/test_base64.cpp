/*
 * Checks base64_decode against a table of accepted and refused texts and, for each accepted one,
 * that base64_encode gives back the very same text. Only the standard alphabet with exact padding
 * passes, with no spaces, line breaks, inner padding or leftover bits.
 */
#include "core/text/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tn::text {
namespace {

TEST(Base64, StrictStandardForm) {
  struct {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/8=", "\xfb\xff"},
      {"QQ", std::nullopt},    // padding missing
      {"QR==", std::nullopt},  // bits left over
      {"QUJ=", std::nullopt},  // bits left over
      {"Q===", std::nullopt},
      {"=QUJ", std::nullopt},
      {"QQ==QUJD", std::nullopt},  // padding inside
      {"QU JD", std::nullopt},
      {"QUJD\n", std::nullopt},
      {"QU-D", std::nullopt},  // URL-safe alphabet
      {"QU_D", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
      // The round trip holds only because every byte string has exactly one accepted spelling.
      EXPECT_EQ(base64_encode(*decoded), c.text);
    }
  }
}

}  // namespace
}  // namespace tn::text
