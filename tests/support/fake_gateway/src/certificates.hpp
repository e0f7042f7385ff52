// Throw-away certificates for the TLS fake Gateway: a CA and a server leaf it signs.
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

}  // namespace quarvel::testing
