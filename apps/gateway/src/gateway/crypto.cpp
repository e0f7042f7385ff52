/*
 * Wraps OpenSSL for random tokens, SHA-256 digests, equality and Ed25519 verification, with keys,
 * signatures and digests written as lower-case hex. A failure of the random source or of the
 * digest prints one line and aborts, while the signature check answers malformed input and failed
 * calls alike with false. from_hex does no checks of its own, so is_lower_hex has to run before
 * it.
 */
#include "gateway/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quarvel::gateway {

namespace {

constexpr char digits[] = "0123456789abcdef";

// The high nibble goes first, so the byte 0x4f becomes "4f".
std::string to_hex(const unsigned char* data, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

// Gives -1 for any other character, upper-case A to F included; is_lower_hex relies on that.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Needs text that passed is_lower_hex: a nibble of -1 would spoil its byte, and an odd last
// character would be dropped.
std::vector<unsigned char> from_hex(std::string_view text) {
    std::vector<unsigned char> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return out;
}

}  // namespace

std::string random_token(std::string_view prefix, std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
        // Without randomness no nonce or secret can be trusted; stopping is the only safe answer.
        std::fputs("quarvel-gateway: the random source failed\n", stderr);
        std::abort();
    }
    return std::string(prefix) + to_hex(buffer.data(), buffer.size());
}

std::string sha256_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        std::fputs("quarvel-gateway: SHA-256 failed\n", stderr);
        std::abort();
    }
    return to_hex(digest.data(), length);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // texts.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_lower_hex(std::string_view text, std::size_t bytes) {
    if (text.size() != bytes * 2) return false;
    for (char c : text)
        if (nibble(c) < 0) return false;
    return true;
}

bool verify_ed25519(std::string_view public_key_hex, std::string_view message, std::string_view signature_hex) {
    if (!is_lower_hex(public_key_hex, 32) || !is_lower_hex(signature_hex, 64)) return false;
    auto key_bytes = from_hex(public_key_hex);
    auto signature = from_hex(signature_hex);
    // The unique_ptr frees the key on each return path below.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes.data(), key_bytes.size()), EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL then takes the message in
    // one call.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Only 1 means a valid signature; a mismatch and an internal error give other values.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace quarvel::gateway
