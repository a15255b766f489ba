/*
 * Checks the URL reader against fixed tables. It covers how a text splits into scheme, host and
 * port, when two parsed URLs share an origin, what serialize() gives back, how path references
 * resolve against a base, and four text rules applied before fetching. Each row runs through the
 * function under test with its text attached to any failure, so a failing row names itself. In
 * this file the URL type is reached only through parse_url, resolve_path_reference, the scheme,
 * host and port members, same_origin and serialize.
 */
#include "core/http/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

namespace tn::http {
namespace {

// One expected reading of a URL text. The scheme field doubles as a marker: "!" means parse_url
// must reject the text, and then host and port go unchecked. A port of -1 means no port, which the
// table also expects when the written port is the scheme's default, as ":443" for https or ":80"
// for http.
struct HostCase {
  const char* url;
  const char* scheme;
  const char* host;  // nullptr: no host; "!" : not a URL
  int port;          // -1: none
};

TEST(Url, ReadsSchemeHostAndPortAsBrowsersDo) {
  // Rows cover several cases: case folding of scheme and host, user info kept out of the host,
  // backslashes after a special scheme, trimmed outer whitespace and dropped tabs,
  // percent-decoding and IDNA mapping of the host, and bracketed IPv6. For the IPv4 row, 0x7f.1
  // gives 127 for the first byte, and the last part, 1, fills the remaining three bytes to give
  // 127.0.0.1. Schemes without an authority parse with no host.
  const HostCase cases[] = {
      {"https://App.Threadnest.SITE/x", "https", "app.threadnest.site", -1},
      {"HTTPS://app.threadnest.site:443/", "https", "app.threadnest.site", -1},
      {"https://app.threadnest.site:8443", "https", "app.threadnest.site", 8443},
      {"https://user:pw@app.threadnest.site/", "https", "app.threadnest.site", -1},
      {"https:\\\\app.threadnest.site\\path", "https", "app.threadnest.site", -1},
      {"  https://app.threadnest.site/\n", "https", "app.threadnest.site", -1},
      {"https://app.thread\tnest.site/", "https", "app.threadnest.site", -1},
      {"https://%61pp.threadnest.site/", "https", "app.threadnest.site", -1},
      {"https://bücher.example/", "https", "xn--bcher-kva.example", -1},
      {"https://ＡＰＰ.threadnest.site/", "https", "app.threadnest.site", -1},
      {"https://0x7f.1/", "https", "127.0.0.1", -1},
      {"https://[::1]:8080/", "https", "[::1]", 8080},
      {"http://localhost:80/", "http", "localhost", -1},
      {"mailto:someone@example.org", "mailto", nullptr, -1},
      {"data:text/html,hi", "data", nullptr, -1},
      {"javascript:alert(1)", "javascript", nullptr, -1},
      {"https://", "!", nullptr, -1},
      {"https://exa mple.org/", "!", nullptr, -1},
      {"https://example.org:99999/", "!", nullptr, -1},
      {"https://example.org:12a/", "!", nullptr, -1},
      {"/relative/path", "!", nullptr, -1},
      {"1https://example.org", "!", nullptr, -1},
  };
  for (const auto& c : cases) {
    // Attaches the row's text to every failure in this iteration, the ASSERTs included.
    SCOPED_TRACE(c.url);
    auto url = parse_url(c.url);
    if (std::string_view(c.scheme) == "!") {
      EXPECT_FALSE(url.has_value());
      continue;
    }
    // A fatal failure here ends the whole test, skipping later rows, because the dereferences
    // below need a value.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    if (c.host == nullptr) {
      EXPECT_FALSE(url->host.has_value());
    } else {
      ASSERT_TRUE(url->host.has_value());
      EXPECT_EQ(*url->host, c.host);
    }
    // Maps an absent port to -1 so that one column can hold both forms.
    EXPECT_EQ(url->port ? int(*url->port) : -1, c.port);
  }
}

TEST(Url, ComparesOrigins) {
  auto a = parse_url("https://app.threadnest.site/a?b#c");
  auto b = parse_url("https://APP.threadnest.site:443/other");
  auto c = parse_url("https://app.threadnest.site:444/");
  auto d = parse_url("http://app.threadnest.site/");
  auto opaque = parse_url("data:text/html,x");
  // a and b match although b's host is in upper case and has ":443", since both parse to the same
  // host with no port.
  EXPECT_TRUE(a->same_origin(*b));
  EXPECT_FALSE(a->same_origin(*c));
  EXPECT_FALSE(a->same_origin(*d));
  // A data: URL has an opaque origin, so it does not match even itself.
  EXPECT_FALSE(opaque->same_origin(*opaque));
}

TEST(Url, SerialisesWhatItRead) {
  // Rows show a bare host gaining the path "/", and "/a/./b/../c" folding to "/a/c". Spaces in the
  // query and fragment become %20. The default port drops and 8443 stays. User info stays in the
  // output. A trailing "/.." climbs to the root while a trailing "/." leaves a trailing slash, and
  // é after a tab is written as its UTF-8 bytes %C3%A9.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"https://Example.COM", "https://example.com/"},
      {"https://example.com:443/a/./b/../c?x y#f g", "https://example.com/a/c?x%20y#f%20g"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https://u:p@example.com/", "https://u:p@example.com/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https://example.com/a/..", "https://example.com/"},
      {"https://example.com/a/.", "https://example.com/a/"},
      {" https://example.com/\té ", "https://example.com/%C3%A9"},
  };
  for (auto [in, out] : rows) {
    auto url = parse_url(in);
    ASSERT_TRUE(url) << in;
    EXPECT_EQ(url->serialize(), out) << in;
  }
  // A special scheme with no host does not parse.
  EXPECT_FALSE(parse_url("https://"));
}

TEST(Url, ResolvesPathReferencesAgainstItsOrigin) {
  auto base = parse_url("https://example.com:8443/x?y#z");
  ASSERT_TRUE(base);
  // Only references starting with a single slash or backslash resolve. The result keeps the base's
  // scheme, host and port, drops the base's query and fragment, and takes the reference's own.
  // "//" and "\\\\" forms could name another host and yield nothing, as do relative and empty
  // references.
  const std::pair<std::string_view, std::optional<std::string_view>> rows[] = {
      {"/groups/a b?q=1#f", "https://example.com:8443/groups/a%20b?q=1#f"},
      {"/a/../b/./c", "https://example.com:8443/b/c"},
      {"\\a\\b", "https://example.com:8443/a/b"},
      {"//other.test/a", std::nullopt},
      {"\\\\other.test/a", std::nullopt},
      {"a/b", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [in, out] : rows) {
    auto url = resolve_path_reference(*base, in);
    ASSERT_EQ(url.has_value(), out.has_value()) << in;
    if (url) {
      EXPECT_EQ(url->serialize(), *out) << in;
    }
  }
}

// Four separate verdicts on one text; a row may pass one rule and fail another.
struct RuleCase {
  const char* url;
  bool loopback_http;
  bool plain;
  bool https_as_written;
  bool begins_as_https;
};

// The rules the transport, the object download and the updater apply to a text before fetching it.
TEST(Url, RulesForWhatIsFetched) {
  const RuleCase cases[] = {
      // url                                 loopback plain  written begins
      {"https://app.threadnest.site/api/x", false, true, true, true},
      {"HTTPS://storage.example/o", false, true, true, false},
      {"http://storage.example/o/1", false, true, false, false},
      {"http://127.0.0.1:8080/x", true, true, false, false},
      {"http://LOCALHOST:1", true, true, false, false},
      {"http://[::1]:9/", true, true, false, false},
      {"http://[0:0:0:0:0:0:0:1]/", true, true, false, false},
      {"http://127.1/", true, true, false, false},
      {"http://127.0.0.1.example.com/", false, true, false, false},
      {"http://localhost.evil/", false, true, false, false},
      {"http://[::ffff:127.0.0.1]/", false, true, false, false},
      {"https://127.0.0.1/", false, true, true, true},
      {"ftp://127.0.0.1/", false, true, false, false},
      {"http:localhost/x", false, false, false, false},
      {"http:\\\\localhost\\x", false, false, false, false},
      {"https:///b", false, true, false, true},
      {"https:////b", false, false, false, true},
      {"https:b", false, false, false, false},
      {"https://\\b", false, false, true, true},
      {" https://a/b", false, false, false, false},
      {"https://a/b ", false, false, true, true},
      {"https://a/ b", false, false, true, true},
      {"https://", false, false, false, false},
      {"nonsense", false, false, false, false},
  };
  // EXPECT rather than ASSERT, so one wrong verdict does not hide the rest of the table.
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_http(std::string_view(c.url)), c.loopback_http) << c.url;
    EXPECT_EQ(written_plainly(c.url), c.plain) << c.url;
    EXPECT_EQ(is_https_as_written(c.url), c.https_as_written) << c.url;
    EXPECT_EQ(begins_as_https(c.url), c.begins_as_https) << c.url;
  }
}

}  // namespace
}  // namespace tn::http
