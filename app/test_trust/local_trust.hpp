#pragma once
// Test builds only (CMake adds this folder when TN_TEST_TRUST_LOCAL is on): local HTTPS servers
// stand in for the web application and the API, and pages signed by a test CA are let through.
#include <functional>
#include <string>

#include "shell/application.hpp"

namespace tn::app {

// The web application at `web_origin` ("https://localhost:1234") and the API at `api_host`.
void set_test_hosts(std::string web_origin, std::string api_host);
// Design objects are fetched over plain http from a loopback host too.
void allow_loopback_objects();
// The API client that the setup step builds talks plain http to a loopback host too.
void allow_loopback_cloud();
// Pages whose certificate `ca_pem` signed are let through for their host.
void set_test_ca(std::string ca_pem);

// A check for the shell that lets through certificates `ca_pem` signed.
std::function<bool(GTlsCertificate* certificate, const std::string& host)> accept_certificates_of(std::string ca_pem);

}  // namespace tn::app
