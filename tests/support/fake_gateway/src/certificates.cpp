#include "certificates.hpp"

#include "quarvel/testing/certificate_cases.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quarvel::testing {

namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "test certificates: %s failed\n", what);
    ERR_print_errors_fp(stderr);
    std::abort();
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// Valid from `not_before` to `not_after` seconds from now.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, long not_before = -3600,
               long not_after = 30L * 24 * 3600) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), &BN_free);
    check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "X509_set_issuer_name");
    return cert;
}

std::string pem_of(X509* cert) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

Key read_key(const std::string& pem) {
    std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    check(bio != nullptr, "BIO_new_mem_buf");
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "PEM_read_bio_PrivateKey (CA key)");
    return key;
}

Cert read_cert(const std::string& pem) {
    std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    check(bio != nullptr, "BIO_new_mem_buf");
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "PEM_read_bio_X509 (CA certificate)");
    return cert;
}

// A server certificate for `san` and its key, signed by `ca` (or by itself when `ca` is null).
std::pair<Cert, Key> make_leaf(X509* ca, EVP_PKEY* ca_key, const std::string& san, long not_before = -3600,
                               long not_after = 30L * 24 * 3600) {
    Key leaf_key = make_key();
    Cert leaf = make_cert(leaf_key.get(), "localhost", ca, not_before, not_after);
    X509* issuer = ca != nullptr ? ca : leaf.get();
    add_extension(leaf.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(leaf.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(leaf.get(), issuer, NID_ext_key_usage, "serverAuth");
    add_extension(leaf.get(), issuer, NID_subject_key_identifier, "hash");
    if (ca != nullptr) add_extension(leaf.get(), issuer, NID_authority_key_identifier, "keyid:always");
    add_extension(leaf.get(), issuer, NID_subject_alt_name, san);
    check(X509_sign(leaf.get(), ca_key != nullptr ? ca_key : leaf_key.get(), EVP_sha256()) > 0, "X509_sign leaf");
    return {std::move(leaf), std::move(leaf_key)};
}

// A server certificate and its key, signed by `ca`.
TestCertificates issue_leaf(X509* ca, EVP_PKEY* ca_key, const std::vector<std::string>& dns_names) {
    std::string san = "DNS:localhost,IP:127.0.0.1";
    for (const auto& name : dns_names) san += ",DNS:" + name;
    auto [leaf, leaf_key] = make_leaf(ca, ca_key, san);
    return TestCertificates{pem_of(ca), pem_of(leaf.get()), pem_of(leaf_key.get())};
}

// A CA certificate signed by `issuer` (self-signed when null); an intermediate may sign leaves only.
std::pair<Cert, Key> make_ca(const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
    Key key = make_key();
    Cert ca = make_cert(key.get(), common_name, issuer);
    X509* signer = issuer != nullptr ? issuer : ca.get();
    add_extension(ca.get(), signer, NID_basic_constraints, issuer != nullptr ? "critical,CA:TRUE,pathlen:0" : "critical,CA:TRUE");
    add_extension(ca.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) add_extension(ca.get(), signer, NID_authority_key_identifier, "keyid:always");
    check(X509_sign(ca.get(), issuer_key != nullptr ? issuer_key : key.get(), EVP_sha256()) > 0, "X509_sign CA");
    return {std::move(ca), std::move(key)};
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& dns_names) {
    auto [ca, ca_key] = make_ca("Quarvel Test CA", nullptr, nullptr);
    return issue_leaf(ca.get(), ca_key.get(), dns_names);
}

ServerCertificate make_server_certificate(CertificateCase which) {
    const std::string local = "DNS:localhost,IP:127.0.0.1";
    auto [root, root_key] = make_ca("Quarvel Test CA", nullptr, nullptr);
    switch (which) {
        case CertificateCase::WrongHost: {
            auto [leaf, key] = make_leaf(root.get(), root_key.get(), "DNS:other.quarvel.example");
            return {pem_of(leaf.get()), pem_of(key.get()), pem_of(root.get())};
        }
        case CertificateCase::Expired: {
            auto [leaf, key] = make_leaf(root.get(), root_key.get(), local, -30L * 24 * 3600, -24L * 3600);
            return {pem_of(leaf.get()), pem_of(key.get()), pem_of(root.get())};
        }
        case CertificateCase::SelfSigned: {
            auto [leaf, key] = make_leaf(nullptr, nullptr, local);
            return {pem_of(leaf.get()), pem_of(key.get()), pem_of(root.get())};
        }
        case CertificateCase::ThroughIntermediate: {
            auto [intermediate, intermediate_key] = make_ca("Quarvel Test Intermediate CA", root.get(), root_key.get());
            auto [leaf, key] = make_leaf(intermediate.get(), intermediate_key.get(), local);
            return {pem_of(leaf.get()) + pem_of(intermediate.get()), pem_of(key.get()), pem_of(root.get())};
        }
    }
    std::abort();
}

TestCertificates make_leaf_certificate(const std::vector<std::string>& dns_names, const std::string& ca_pem,
                                       const std::string& ca_key_pem) {
    Cert ca = read_cert(ca_pem);
    Key ca_key = read_key(ca_key_pem);
    check(X509_check_private_key(ca.get(), ca_key.get()) == 1, "X509_check_private_key (CA certificate and key)");
    return issue_leaf(ca.get(), ca_key.get(), dns_names);
}

}  // namespace quarvel::testing
