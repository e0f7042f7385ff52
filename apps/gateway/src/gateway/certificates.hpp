// Certificates for serving the dedicated host: a private CA, and a server certificate for
// the host names signed by that CA (or by a CA the operator already trusts).
#pragma once

#include <string>
#include <vector>

#include "quarvel/core/result.hpp"

namespace quarvel::gateway {

struct KeyAndCertificate {
    std::string certificate_pem;
    std::string private_key_pem;
};

// A new P-256 CA, valid for `days`.
Result<KeyAndCertificate> make_ca(const std::string& common_name, int days);

// A server certificate for every name in `dns_names` (and 127.0.0.1), signed by `ca`.
// certificate_pem holds the server certificate followed by the CA's, ready to serve as a chain.
Result<KeyAndCertificate> make_server_certificate(const std::vector<std::string>& dns_names,
                                                  const KeyAndCertificate& ca, int days);

}  // namespace quarvel::gateway
