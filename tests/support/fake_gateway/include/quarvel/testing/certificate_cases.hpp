// Server certificates that a TLS client must refuse, or accept, beside the CA it is told to
// trust: for the FakeGateway's `certificate` option.
#pragma once

#include <string>

namespace quarvel::testing {

enum class CertificateCase {
    WrongHost,            // signed by the trusted CA, for "other.quarvel.example" only
    Expired,              // signed by the trusted CA, for localhost, expired yesterday
    SelfSigned,           // for localhost, signed by its own key; the trusted CA is unrelated
    ThroughIntermediate,  // for localhost, signed by an intermediate CA that the trusted root signed
};

struct ServerCertificate {
    std::string chain_pem;       // the leaf, then any intermediate
    std::string key_pem;         // the leaf's key
    std::string trusted_ca_pem;  // what the client is told to trust
};

// Aborts on failure.
ServerCertificate make_server_certificate(CertificateCase which);

}  // namespace quarvel::testing
