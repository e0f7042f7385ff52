#include "gateway/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quarvel::gateway {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

Key new_key() { return Key(EVP_EC_gen("P-256")); }

std::string to_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

Bio read_bio(const std::string& pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate with a random serial, the subject's common name and the validity window.
Cert new_certificate(EVP_PKEY* key, const std::string& common_name, int days) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    serial[0] &= 0x7f;  // a positive serial
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    ok = ok && X509_set_version(cert.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
         X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * days) &&
         X509_set_pubkey(cert.get(), key) == 1;
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1;
    return ok ? std::move(cert) : nullptr;
}

}  // namespace

Result<KeyAndCertificate> make_ca(const std::string& common_name, int days) {
    Key key = new_key();
    if (!key) return fail("generate CA key");
    Cert cert = new_certificate(key.get(), common_name, days);
    if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
        !add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return fail("generate CA certificate");
    return KeyAndCertificate{to_pem(cert.get()), to_pem(key.get())};
}

Result<KeyAndCertificate> make_server_certificate(const std::vector<std::string>& dns_names,
                                                  const KeyAndCertificate& ca, int days) {
    if (dns_names.empty()) return fail("a server certificate needs at least one host name");
    Bio ca_cert_bio = read_bio(ca.certificate_pem);
    Bio ca_key_bio = read_bio(ca.private_key_pem);
    Cert ca_cert(ca_cert_bio ? PEM_read_bio_X509(ca_cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    Key ca_key(ca_key_bio ? PEM_read_bio_PrivateKey(ca_key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!ca_cert || !ca_key) return fail("read CA certificate and key (PEM)");
    if (X509_check_private_key(ca_cert.get(), ca_key.get()) != 1) return fail("the CA key does not match its certificate");

    Key key = new_key();
    if (!key) return fail("generate server key");
    std::string san;
    for (const auto& name : dns_names) san += "DNS:" + name + ",";
    san += "IP:127.0.0.1";
    Cert cert = new_certificate(key.get(), dns_names.front(), days);
    if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())) != 1 ||
        !add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature") ||
        !add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth") ||
        !add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, san.c_str()) ||
        !add_extension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid") ||
        X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0)
        return fail("generate server certificate");
    return KeyAndCertificate{to_pem(cert.get()) + to_pem(ca_cert.get()), to_pem(key.get())};
}

}  // namespace quarvel::gateway
