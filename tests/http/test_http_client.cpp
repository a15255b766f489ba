// The transport's URL texts that need no network: which URLs count as plain http to this
// machine, and what a log may show of a URL.
#include <gtest/gtest.h>

#include "core/http/http_client.hpp"

namespace tn::http {
namespace {

TEST(TransportUrls, LoopbackHttpOnly) {
  for (const char* url : {"http://127.0.0.1:8080/x", "http://localhost/x", "http://LOCALHOST:1", "http://[::1]:9/"}) {
    EXPECT_TRUE(is_loopback_http(url)) << url;
  }
  for (const char* url : {"https://127.0.0.1/", "http://127.0.0.1.example.com/", "http://localhost.evil/",
                          "http://10.0.0.1/", "ftp://127.0.0.1/", "nonsense"}) {
    EXPECT_FALSE(is_loopback_http(url)) << url;
  }
}

TEST(TransportUrls, LoggableUrlsKeepNoSignature) {
  EXPECT_EQ(loggable_url("https://store.example.com/o/1?X-Sig=secret#frag"), "https://store.example.com/o/1");
  EXPECT_EQ(loggable_url("https://user:pw@h.example.com:8443/p"), "https://h.example.com:8443/p");
  EXPECT_EQ(loggable_url("not a url?sig=secret"), "(unusable url)");
}

}  // namespace
}  // namespace tn::http
