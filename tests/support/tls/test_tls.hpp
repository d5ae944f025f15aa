#pragma once

// Throw-away certificates for tests that run a TLS server, generated at run time.

#include <string>

#include "util/result.hpp"

namespace lindevar::testing {

struct TestCertificates {
  std::string ca_pem;    // the CA's certificate: what a client is told to trust
  std::string cert_pem;  // the server's certificate, signed by the CA
  std::string key_pem;   // the server's private key (PKCS#8)
};

// A new CA and a server certificate signed by it for `dns_name` (subjectAltName DNS:<dns_name>,
// plus IP:127.0.0.1 when `with_loopback_ip`), valid from an hour ago for a day. Keys are P-256.
Result<TestCertificates> make_test_certificates(const std::string& dns_name, bool with_loopback_ip = false);

}  // namespace lindevar::testing
