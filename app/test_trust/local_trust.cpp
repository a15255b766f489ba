/*
 * Builds test trust overrides: each setter copies whatever override is installed, changes one part
 * and installs the copy, so settings made one after another add up.
 */
#include "app/test_trust/local_trust.hpp"

#include <gio/gio.h>

#include <memory>
#include <mutex>

#include "app/trust_override.hpp"
#include "core/http/url.hpp"

namespace tn::app {
namespace {

// Held across each read, copy and install, so two setters running at once cannot start from the
// same old override and lose one change.
std::mutex g_mutex;  // one change of the override at a time

}  // namespace

std::function<bool(GTlsCertificate*, const std::string&)> accept_certificates_of(std::string ca_pem) {
  return [ca_pem = std::move(ca_pem)](GTlsCertificate* certificate, const std::string&) {
    // The CA is parsed anew on every check; a PEM that does not parse refuses every certificate.
    GTlsCertificate* ca = g_tls_certificate_new_from_pem(ca_pem.c_str(), -1, nullptr);
    if (ca == nullptr) return false;
    // No identity is given, so only the chain to `ca` is judged and the host argument plays no
    // part; any nonzero flag refuses.
    GTlsCertificateFlags flags = g_tls_certificate_verify(certificate, nullptr, ca);
    g_object_unref(ca);
    return flags == 0;
  };
}

void set_test_hosts(std::string web_origin, std::string api_host) {
  std::lock_guard lock(g_mutex);
  auto trust = std::make_shared<TrustOverride>();
  if (auto now = trust_override()) *trust = *now;
  auto url = http::parse_url(web_origin);
  // Empty when the origin does not parse or names no host.
  trust->web_host = url && url->host ? *url->host : std::string();
  trust->web_origin = std::move(web_origin);
  trust->api_host = std::move(api_host);
  install_trust_override(std::move(trust));
}

void allow_loopback_objects() {
  std::lock_guard lock(g_mutex);
  auto trust = std::make_shared<TrustOverride>();
  if (auto now = trust_override()) *trust = *now;
  trust->loopback_objects = true;
  install_trust_override(std::move(trust));
}

void allow_loopback_cloud() {
  std::lock_guard lock(g_mutex);
  auto trust = std::make_shared<TrustOverride>();
  if (auto now = trust_override()) *trust = *now;
  trust->loopback_cloud = true;
  install_trust_override(std::move(trust));
}

void set_test_ca(std::string ca_pem) {
  std::lock_guard lock(g_mutex);
  auto trust = std::make_shared<TrustOverride>();
  if (auto now = trust_override()) *trust = *now;
  trust->accept_certificate = accept_certificates_of(std::move(ca_pem));
  install_trust_override(std::move(trust));
}

}  // namespace tn::app
