// The device's long-lived Ed25519 key pair, kept as "device.key" in the state directory: the
// public key is registered at enrollment, the private key signs each connection's challenge.
// The secret never leaves this object except once, as hex, into a freshly created key file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <openssl/evp.h>

#include "quarvel/core/result.hpp"
#include "quarvel/protocol/records.hpp"

namespace quarvel::agent {

class DeviceIdentityError {
public:
    enum class Kind { Filesystem, InvalidKey, EmptyEnrollmentField };

    static DeviceIdentityError filesystem(std::error_code error, std::string detail = {});
    static DeviceIdentityError invalid_key() { return DeviceIdentityError(Kind::InvalidKey, {}, {}); }
    static DeviceIdentityError empty_enrollment_field() {
        return DeviceIdentityError(Kind::EmptyEnrollmentField, {}, {});
    }

    Kind kind() const { return kind_; }
    // The operating system error of a Filesystem failure.
    const std::error_code& os_error() const { return os_error_; }
    // "device identity filesystem error: {error}", "device identity key is invalid", ...
    std::string message() const;

private:
    DeviceIdentityError(Kind kind, std::error_code error, std::string detail)
        : kind_(kind), os_error_(error), detail_(std::move(detail)) {}
    Kind kind_;
    std::error_code os_error_;
    std::string detail_;  // shown instead of the system's text when set
};

class DeviceIdentity {
public:
    // Loads the key file, or creates it (exclusively, mode 0600) when absent. A symbolic link at
    // the path is refused without being followed; a file with bad content is never replaced.
    static Result<DeviceIdentity, DeviceIdentityError> load_or_create(const std::filesystem::path& key_path);

    // 64 lower-case hex characters.
    std::string public_key_hex() const;

    // Refuses a token, host name, platform or version made only of white space; the texts
    // are sent unchanged.
    Result<protocol::EnrollmentRequest, DeviceIdentityError> enrollment_request(std::string enrollment_token,
                                                                                std::string hostname,
                                                                                std::string platform,
                                                                                std::string agent_version) const;

    // Signs context label + device id + "\n" + agent version + "\n" + nonce (pure Ed25519).
    protocol::DeviceProof prove(std::string_view device_id, std::string_view agent_version,
                                std::string_view nonce) const;

    // The exact bytes `prove` signs.
    static std::string proof_message(std::string_view device_id, std::string_view agent_version,
                                     std::string_view nonce);

private:
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    using KeyHandle = std::unique_ptr<EVP_PKEY, KeyDeleter>;

    static Result<DeviceIdentity, DeviceIdentityError> from_seed(const std::uint8_t* seed);
    DeviceIdentity(KeyHandle key, std::array<std::uint8_t, 32> public_key)
        : key_(std::move(key)), public_key_(public_key) {}

    // OpenSSL wipes the private key when the last reference is freed.
    KeyHandle key_;
    std::array<std::uint8_t, 32> public_key_;
};

}  // namespace quarvel::agent
