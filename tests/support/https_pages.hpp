#pragma once
// A local HTTPS server that stands in for the web application in window tests, with a test CA
// made by openssl when the test runs (nothing secret is kept in the tree).
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace tn::test {

struct TestCertificates {
  std::string ca_pem;
  std::filesystem::path certificate_file;  // for localhost and 127.0.0.1, signed by the CA
  std::filesystem::path key_file;
};

// Makes the CA and the server certificate in `folder`; throws when openssl fails.
TestCertificates make_test_certificates(const std::filesystem::path& folder);

class HttpsPages {
 public:
  // Serves each path's HTML on 127.0.0.1 at `port` (0: a free one); unknown paths get 404. A path
  // in `policies` is served with that Content-Security-Policy header.
  HttpsPages(const TestCertificates& certificates, std::map<std::string, std::string> pages,
             std::map<std::string, std::string> policies = {}, int port = 0,
             std::map<std::string, std::string> redirects = {});
  ~HttpsPages();
  HttpsPages(const HttpsPages&) = delete;
  HttpsPages& operator=(const HttpsPages&) = delete;
  int port() const;
  // How many requests for `path` have been answered.
  int requests(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tn::test
