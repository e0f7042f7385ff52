#include "identity/device_identity.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "config/env.hpp"
#include "identity/hex.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/platform/durable.hpp"
#include "quarvel/platform/files.hpp"
#include "quarvel/platform/io.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using IdentityResult = Result<DeviceIdentity, DeviceIdentityError>;

using platform::last_error;

DeviceIdentityError filesystem_error(std::error_code error) { return DeviceIdentityError::filesystem(error); }

// Wipes a buffer that held secret material when it goes out of scope.
template <class Buffer>
class Wipe {
public:
    explicit Wipe(Buffer& buffer) : buffer_(buffer) {}
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;
    ~Wipe() {
        if (!buffer_.empty()) OPENSSL_cleanse(buffer_.data(), buffer_.size());
    }

private:
    Buffer& buffer_;
};

// Far above 64 hex digits with any sensible white space around them.
constexpr std::size_t max_key_file_size = 64 * 1024;

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// A version 4 UUID's 16 bytes from the cryptographic random source.
bool random_uuid_v4(std::uint8_t* out) {
    if (RAND_bytes(out, 16) != 1) return false;
    out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);
    out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
    return true;
}

// The name the key is written under before it is moved into place.
fs::path key_temporary_path(const fs::path& key_path) {
    auto temporary = key_path;
    temporary += ".vavu";
    return temporary;
}

Result<void, DeviceIdentityError> create_parents(const fs::path& parent) {
    if (parent.empty()) return {};
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return fail(filesystem_error(error));
    return {};
}

}  // namespace

DeviceIdentityError DeviceIdentityError::filesystem(std::error_code error, std::string detail) {
    return DeviceIdentityError(Kind::Filesystem, error, std::move(detail));
}

std::string DeviceIdentityError::message() const {
    switch (kind_) {
        case Kind::Filesystem:
            return fmt::format("device identity filesystem error: {}",
                               detail_.empty() ? platform::os_error_text(os_error_) : detail_);
        case Kind::InvalidKey: return "device identity key is invalid";
        case Kind::EmptyEnrollmentField:
            return "enrollment token, hostname, platform, and agent version must be non-empty";
    }
    return "device identity key is invalid";
}

IdentityResult DeviceIdentity::from_seed(const std::uint8_t* seed) {
    KeyHandle key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    if (!key) return fail(DeviceIdentityError::invalid_key());
    std::array<std::uint8_t, 32> public_key{};
    std::size_t length = public_key.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 || length != public_key.size())
        return fail(DeviceIdentityError::invalid_key());
    return DeviceIdentity(std::move(key), public_key);
}

IdentityResult DeviceIdentity::load_or_create(const fs::path& key_path) {
    auto parent = key_path.parent_path();
    if (!parent.empty()) {
        if (auto created = create_parents(parent); !created) return fail(std::move(created).error());
        if (auto secured = platform::secure_private_directory(parent); !secured)
            return fail(filesystem_error(secured.error()));
    }

    struct stat info {};
    if (::lstat(key_path.c_str(), &info) != 0) {
        auto error = last_error();
        if (error != std::errc::no_such_file_or_directory) return fail(filesystem_error(error));

        if (auto created = create_parents(parent); !created) return fail(std::move(created).error());
        std::array<std::uint8_t, 32> seed{};
        Wipe seed_wipe(seed);
        if (!random_uuid_v4(seed.data()) || !random_uuid_v4(seed.data() + 16))
            return fail(filesystem_error(std::make_error_code(std::errc::io_error)));
        QUARVEL_TRY(identity, from_seed(seed.data()));

        // Written whole under a temporary name, then moved into place only if no key file
        // appeared meanwhile: an existing key (or a link planted since the look above) is
        // never replaced, and a crash never leaves a half-written key behind.
        std::string text = hex_encode(seed);
        Wipe text_wipe(text);
        platform::DurableFile file{key_path, key_temporary_path(key_path), "device key",
                                   platform::CreateMode::ExclusiveTarget, /*final_line_feed=*/false};
        if (auto written = platform::write_durable_file(file, std::string_view(text)); !written) {
            const auto& error = written.error();
            return fail(error.os_error ? filesystem_error(error.os_error)
                                       : DeviceIdentityError::filesystem(std::make_error_code(std::errc::io_error),
                                                                         error.message));
        }
        return identity;
    }

    if (S_ISLNK(info.st_mode))
        return fail(DeviceIdentityError::filesystem(std::make_error_code(std::errc::permission_denied),
                                                    "identity symlink rejected"));

    // O_NOFOLLOW and fchmod act on the file just examined, never on a link swapped in since.
    // O_NONBLOCK: a FIFO planted there must not stall the agent waiting for a writer.
    int fd = ::open(key_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(filesystem_error(last_error()));
    platform::FileDescriptor in(fd);
    if (::fchmod(in.get(), 0600) != 0) return fail(filesystem_error(last_error()));

    // A key is 64 characters; a file far larger (a corrupt or sparse one) is refused rather
    // than loaded into memory whole. The reader wipes every buffer it gives up.
    auto read = platform::read_descriptor(in.get(), max_key_file_size);
    if (!read) {
        const auto& error = read.error();
        switch (error.kind()) {
            case platform::FileError::Kind::TooLarge: return fail(DeviceIdentityError::invalid_key());
            case platform::FileError::Kind::Os: return fail(filesystem_error(error.os_error()));
            default:
                return fail(DeviceIdentityError::filesystem(std::make_error_code(std::errc::invalid_argument),
                                                            error.message()));
        }
    }
    std::string text = std::move(*read);
    Wipe text_wipe(text);
    if (!is_valid_utf8(text))
        return fail(DeviceIdentityError::filesystem(std::make_error_code(std::errc::illegal_byte_sequence),
                                                    std::string(platform::invalid_utf8_message)));

    auto seed = hex_decode(trim_white_space(text));
    if (!seed || seed->size() != 32) {
        if (seed) OPENSSL_cleanse(seed->data(), seed->size());
        return fail(DeviceIdentityError::invalid_key());
    }
    Wipe seed_wipe(*seed);
    return from_seed(seed->data());
}

std::string DeviceIdentity::public_key_hex() const { return hex_encode(public_key_); }

Result<protocol::EnrollmentRequest, DeviceIdentityError> DeviceIdentity::enrollment_request(
    std::string enrollment_token, std::string hostname, std::string platform, std::string agent_version) const {
    if (blank(enrollment_token) || blank(hostname) || blank(platform) || blank(agent_version))
        return fail(DeviceIdentityError::empty_enrollment_field());
    return protocol::EnrollmentRequest{std::move(enrollment_token), public_key_hex(), std::move(hostname),
                                       std::move(platform), std::move(agent_version)};
}

std::string DeviceIdentity::proof_message(std::string_view device_id, std::string_view agent_version,
                                          std::string_view nonce) {
    return protocol::device_proof_message(device_id, agent_version, nonce);
}

protocol::DeviceProof DeviceIdentity::prove(std::string_view device_id, std::string_view agent_version,
                                            std::string_view nonce) const {
    auto message = proof_message(device_id, agent_version, nonce);
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Pure Ed25519: no digest is named and the whole message is signed in one call.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != signature.size())
        abort_with("signature operation failed");
    return protocol::DeviceProof{std::string(nonce), hex_encode(signature)};
}

}  // namespace quarvel::agent
