// The Gateway's small cryptographic helpers: random identifiers and secrets, hashing of the
// secrets it stores, and the check of a device's signed proof.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::gateway {

// Separates protocol-3 device-authentication signatures from every other use of a device key.
// Must be byte-identical to the label the agent signs with.
inline constexpr std::string_view device_proof_context = "quarvel-vavu-device-auth3\n";
static_assert(device_proof_context.size() == 26);

// `prefix` followed by 2 * `bytes` lower-case hex digits from the system's random source.
std::string random_token(std::string_view prefix, std::size_t bytes = 16);

// Lower-case hex of SHA-256; secrets (tokens) are stored only in this form.
std::string sha256_hex(std::string_view data);

// Equality that takes the same time wherever the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// True for exactly `bytes` bytes written as lower-case hex.
bool is_lower_hex(std::string_view text, std::size_t bytes);

// The bytes the device signs: label, device id, "\n", agent version, "\n", nonce.
std::string proof_message(std::string_view device_id, std::string_view agent_version, std::string_view nonce);

// Whether `signature_hex` (128 lower-case hex) is a valid pure Ed25519 signature of `message`
// under `public_key_hex` (64 lower-case hex).
bool verify_ed25519(std::string_view public_key_hex, std::string_view message, std::string_view signature_hex);

}  // namespace quarvel::gateway
