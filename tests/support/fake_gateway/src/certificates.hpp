// Certificates for the TLS fake Gateway: a server leaf signed by a throw-away CA or by a
// given one.
#pragma once

#include <string>
#include <vector>

namespace quarvel::testing {

struct TestCertificates {
    std::string ca_pem;
    std::string leaf_pem;
    std::string leaf_key_pem;
};

// The leaf covers "localhost", 127.0.0.1 and every name in `dns_names`. Aborts on failure.
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names);

// The same leaf, signed by the CA given as PEM certificate and private key (ca_pem is returned
// as given). Aborts on failure, e.g. a key that does not belong to the certificate.
TestCertificates make_leaf_certificate(const std::vector<std::string>& dns_names, const std::string& ca_pem,
                                       const std::string& ca_key_pem);

}  // namespace quarvel::testing
