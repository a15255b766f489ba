/*
 * Serves fixed HTML pages over HTTPS on the loopback address, using a certificate chain made by
 * the openssl command-line tool. make_test_certificates creates a throwaway CA and a localhost
 * server certificate signed by it. HttpsPages loads the server pair, answers GET requests on its
 * own thread, and counts requests per path under a mutex so a test thread can read the counts
 * while the server runs. The destructor stops the server and joins that thread.
 */
#include "tests/support/https_pages.hpp"
#include "tests/support/sandbox.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <httplib.h>
#pragma GCC diagnostic pop

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tn::test {
namespace {

void run(const std::string& command) {
  // Output is discarded; any nonzero exit status throws with the command text.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // Single quotes keep a folder path with spaces as one shell word.
  const std::string d = "'" + folder.string() + "'";
  // P-256 keys are written without a passphrase (-nodes), so the server can load its key without a
  // prompt.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509 " + key + " -keyout " + d + "/ca.key -out " + d +
      "/ca.pem -days 2 -subj '/CN=Threadnest Test CA' -addext 'basicConstraints=critical,CA:TRUE' "
      "-addext 'keyUsage=critical,keyCertSign,cRLSign'");
  run("openssl req " + key + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj '/CN=localhost'");
  {
    std::ofstream ext(folder / "server.ext");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  // -CAcreateserial writes a serial file next to ca.pem in the same folder.
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
      d + "/server.pem -days 2 -extfile " + d + "/server.ext");
  // The CA comes back as PEM text for a client to trust; the server pair comes back as file paths.
  return TestCertificates{read_file(folder / "ca.pem"), folder / "server.pem", folder / "server.key"};
}

struct HttpsPages::Impl {
  httplib::SSLServer server;
  int port = 0;
  // The mutex is mutable so the const requests() can lock it.
  mutable std::mutex mutex;
  std::map<std::string, int> requests;
  std::thread thread;
  Impl(const TestCertificates& c) : server(c.certificate_file.c_str(), c.key_file.c_str()) {}
};

HttpsPages::HttpsPages(const TestCertificates& certificates, std::map<std::string, std::string> pages,
                       std::map<std::string, std::string> policies, int port,
                       std::map<std::string, std::string> redirects)
    : impl_(std::make_unique<Impl>(certificates)) {
  if (!impl_->server.is_valid()) throw std::runtime_error("the test HTTPS server could not load its certificate");
  // One handler matches every path. It counts the request first, so redirects and 404s are counted
  // too. A redirect takes precedence over a page, a missing page gets an empty 404, and the policy
  // header is added only for paths that have a policy.
  impl_->server.Get(".*",
                    [impl = impl_.get(), pages = std::move(pages), policies = std::move(policies),
                     redirects = std::move(redirects)](const httplib::Request& request, httplib::Response& response) {
                      {
                        std::lock_guard lock(impl->mutex);
                        ++impl->requests[request.path];
                      }
                      if (auto redirect = redirects.find(request.path); redirect != redirects.end()) {
                        response.set_redirect(redirect->second, 302);
                        return;
                      }
                      auto found = pages.find(request.path);
                      if (found == pages.end()) {
                        response.status = 404;
                        return;
                      }
                      if (auto policy = policies.find(request.path); policy != policies.end()) {
                        response.set_header("Content-Security-Policy", policy->second);
                      }
                      response.set_content(found->second, "text/html; charset=utf-8");
                    });
  // With port 0, any free port is chosen; with a given port, the result is that port or -1. A
  // nonpositive result throws.
  impl_->port = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                          : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (impl_->port <= 0) throw std::runtime_error("the test HTTPS server could not bind");
  // The socket is already bound, so port() is valid as soon as the constructor returns.
  // listen_after_bind blocks on this thread until stop().
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

HttpsPages::~HttpsPages() {
  // stop() makes listen_after_bind return, so the join cannot hang. It also runs before impl_ is
  // destroyed, which keeps the handler's raw impl pointer valid.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpsPages::port() const { return impl_->port; }

int HttpsPages::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->requests.find(path);
  // A path never requested counts as 0.
  return found == impl_->requests.end() ? 0 : found->second;
}

}  // namespace tn::test
