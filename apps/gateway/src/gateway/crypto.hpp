// The Gateway's small cryptographic helpers: random identifiers and secrets, hashing of the
// secrets it stores, and the signature check of a device's proof (whose bytes protocol/ lays out).
#pragma once

#include <string>
#include <string_view>

namespace quarvel::gateway {

// `prefix` followed by 2 * `bytes` lower-case hex digits from the system's random source.
std::string random_token(std::string_view prefix, std::size_t bytes = 16);

// Lower-case hex of SHA-256; secrets (tokens) are stored only in this form.
std::string sha256_hex(std::string_view data);

// Equality that takes the same time wherever the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// True for exactly `bytes` bytes written as lower-case hex.
bool is_lower_hex(std::string_view text, std::size_t bytes);

// Whether `signature_hex` (128 lower-case hex) is a valid pure Ed25519 signature of `message`
// under `public_key_hex` (64 lower-case hex).
bool verify_ed25519(std::string_view public_key_hex, std::string_view message, std::string_view signature_hex);

}  // namespace quarvel::gateway
