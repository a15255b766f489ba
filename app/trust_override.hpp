#pragma once
// The one place where a build may widen what the program trusts: local HTTPS servers standing in
// for the web application and the API, and a certificate authority of their own. Only the test
// build installs anything here (app/test_trust/); without it the program trusts its own hosts
// and the system's certificates alone.
#include <functional>
#include <memory>
#include <string>

using GTlsCertificate = struct _GTlsCertificate;

namespace tn::app {

struct TrustOverride {
  std::string web_origin;  // in place of the web application's origin
  std::string web_host;    // its host
  std::string api_host;
  // A certificate the engine refused for `host`; true lets it through. Absent: it stays refused.
  std::function<bool(GTlsCertificate* certificate, const std::string& host)> accept_certificate;
  // Design objects may come over plain http from a loopback host (the stand-in cloud).
  bool loopback_objects = false;
  // The API and the storage behind its upload URLs may be reached over plain http at a loopback
  // host (the stand-in cloud).
  bool loopback_cloud = false;
};

// Replaces the installed override (none: the program's own trust again).
void install_trust_override(std::shared_ptr<const TrustOverride> trust);
std::shared_ptr<const TrustOverride> trust_override();

}  // namespace tn::app
