/*
 * Tests three upload helpers: the time limit for an object of a given size, the watchdog tick
 * taken from two limits, and the ETag read from a reply's headers.
 */
#include "core/import/put_object.hpp"

#include <gtest/gtest.h>

namespace tn::import {
namespace {

using std::chrono::seconds;
using Ms = http::Millis;

TEST(PutObject, TimeLimitGrowsWithTheObject) {
  // The limit stays at 1800 s up to 59015168 - 1 bytes and first rises, to 1801 s, at exactly
  // 59015168. A 1 GiB object gets 32768 s.
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {0, 1800}, {50ull * 1024 * 1024, 1800}, {59015168 - 1, 1800}, {59015168, 1801}, {1ull << 30, 32768},
  };
  for (const auto& [total, limit] : cases) {
    SCOPED_TRACE(total);
    EXPECT_EQ(put_time_limit(total), seconds(limit));
  }
}

TEST(PutObject, WatchdogTickIsAQuarterSecondOrTheShorterLimit) {
  // The tick is the smallest of 250 ms and the two limits, whichever argument holds the shorter
  // one.
  EXPECT_EQ(watchdog_tick(seconds(120), seconds(600)), Ms(250));
  EXPECT_EQ(watchdog_tick(Ms(100), seconds(600)), Ms(100));
  EXPECT_EQ(watchdog_tick(seconds(120), Ms(40)), Ms(40));
}

TEST(PutObject, EtagOfAReply) {
  const std::string digits = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    const char* what;
    std::vector<http::HttpHeader> headers;
    std::string etag;
  };
  // Quotes are stripped even when doubled, and the header name matches in any case. The first of
  // two headers wins. A control byte other than tab, or a byte outside ASCII, gives an empty ETag.
  const Case cases[] = {
      {"quoted", {{"ETag", "\"" + digits + "\""}}, digits},
      {"bare", {{"etag", digits}}, digits},
      {"two quotes each side", {{"ETag", "\"\"" + digits + "\"\""}}, digits},
      {"only quotes", {{"ETag", "\"\"\"\""}}, ""},
      {"missing", {{"content-length", "0"}}, ""},
      {"not printable", {{"ETag", "\"abc\x01\""}}, ""},
      {"not ASCII", {{"ETag", "\"caf\xC3\xA9\""}}, ""},
      {"tab inside is printable", {{"ETag", "\"a\tb\""}}, "a\tb"},
      {"the first of two", {{"ETag", "\"first\""}, {"ETag", "\"second\""}}, "first"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    http::HttpResponse response;
    response.status = 200;
    response.headers = k.headers;
    EXPECT_EQ(etag_of(response), k.etag);
  }
}

}  // namespace
}  // namespace tn::import
