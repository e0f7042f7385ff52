#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "identity/device_identity.hpp"
#include "identity/hex.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// RFC 8032 section 7.1, test 1.
constexpr const char* rfc_seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* rfc_public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

bool is_lower_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Verifies with OpenSSL directly, knowing nothing but the public key text.
bool verifies(const std::string& public_hex, const std::string& message, const std::string& signature_hex) {
    auto key_bytes = hex_decode(public_hex);
    auto signature = hex_decode(signature_hex);
    if (!key_bytes || !signature) return false;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes->data(), key_bytes->size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

TEST(DeviceIdentity, FreshKeyIsCreatedOnceAsBareLowerHexWithPrivateModes) {
    TempDir dir;
    auto state = dir / "state/quarvel-next";
    auto key_path = state / "device.key";
    auto first = DeviceIdentity::load_or_create(key_path);
    ASSERT_TRUE(first) << first.error().message();

    auto content = read_file(key_path);
    EXPECT_EQ(content.size(), 64u);
    EXPECT_TRUE(is_lower_hex(content)) << content;
    EXPECT_EQ(file_mode(key_path), 0600u);
    EXPECT_EQ(file_mode(state), 0700u);
    EXPECT_TRUE(is_lower_hex(first->public_key_hex()));
    EXPECT_EQ(first->public_key_hex().size(), 64u);
    EXPECT_EQ(content.find(first->public_key_hex()), std::string::npos);  // the file holds the seed

    auto second = DeviceIdentity::load_or_create(key_path);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->public_key_hex(), first->public_key_hex());
    EXPECT_EQ(read_file(key_path), content);

    TempDir other;
    auto third = DeviceIdentity::load_or_create(other / "device.key");
    ASSERT_TRUE(third);
    EXPECT_NE(third->public_key_hex(), first->public_key_hex());
}

TEST(DeviceIdentity, KeyFileCases) {
    const std::string upper = "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60";
    struct Case {
        const char* name;
        std::string content;
        unsigned mode = 0600;
        bool symlink = false;  // the key path is a link to a valid key file holding `content`
        std::string error = {};  // "" means it loads as the RFC key
    };
    const std::vector<Case> cases = {
        {"exact", rfc_seed},
        {"trailing newline", std::string(rfc_seed) + "\n"},
        {"surrounding white space", std::string(" \t") + rfc_seed + "\r\n"},
        {"upper case", upper},
        {"mode 0644 is corrected", rfc_seed, 0644},
        {"62 digits", std::string(rfc_seed).substr(0, 62), 0600, false, "device identity key is invalid"},
        {"66 digits", std::string(rfc_seed) + "00", 0600, false, "device identity key is invalid"},
        {"odd length", std::string(rfc_seed) + "0", 0600, false, "device identity key is invalid"},
        {"non-hex digit", "g" + std::string(rfc_seed).substr(1), 0600, false, "device identity key is invalid"},
        {"inner space", std::string(rfc_seed).substr(0, 32) + " " + std::string(rfc_seed).substr(32), 0600, false,
         "device identity key is invalid"},
        {"empty", "", 0600, false, "device identity key is invalid"},
        {"symbolic link", rfc_seed, 0600, true, "device identity filesystem error: identity symlink rejected"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto key_path = dir / "device.key";
        auto real = c.symlink ? dir / "real.key" : key_path;
        write_file(real, c.content);
        ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
        if (c.symlink) fs::create_symlink(real, key_path);

        auto identity = DeviceIdentity::load_or_create(key_path);
        if (c.error.empty()) {
            ASSERT_TRUE(identity) << c.name << ": " << identity.error().message();
            EXPECT_EQ(identity->public_key_hex(), rfc_public) << c.name;
            EXPECT_EQ(file_mode(key_path), 0600u) << c.name;
        } else {
            ASSERT_FALSE(identity) << c.name;
            EXPECT_EQ(identity.error().message(), c.error) << c.name;
        }
        // Whatever happened, the file's content is never replaced, and a link is left alone.
        EXPECT_EQ(read_file(real), c.content) << c.name;
        if (c.symlink) {
            EXPECT_TRUE(fs::is_symlink(key_path)) << c.name;
            EXPECT_EQ(identity.error().kind(), DeviceIdentityError::Kind::Filesystem);
            EXPECT_EQ(identity.error().os_error(), std::errc::permission_denied);
        }
    }
}

TEST(DeviceIdentity, HugeSparseKeyFileIsInvalidNotReadWhole) {
    TempDir dir;
    auto key_path = dir / "device.key";
    write_file(key_path, rfc_seed);
    fs::resize_file(key_path, std::uintmax_t{1} << 40);  // 1 TiB, no blocks allocated
    auto identity = DeviceIdentity::load_or_create(key_path);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message(), "device identity key is invalid");
    EXPECT_EQ(fs::file_size(key_path), std::uintmax_t{1} << 40);
}

TEST(DeviceIdentity, LeftoverTemporaryKeyDoesNotBlockCreationAndIsNotKept) {
    TempDir dir;
    auto key_path = dir / "device.key";
    // What a crash between writing and moving the key into place leaves behind.
    write_file(dir / "device.key.vavu", "a half-written key");
    ASSERT_EQ(::chmod((dir / "device.key.vavu").c_str(), 0644), 0);
    auto identity = DeviceIdentity::load_or_create(key_path);
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(read_file(key_path).size(), 64u);
    EXPECT_EQ(file_mode(key_path), 0600u);
    EXPECT_FALSE(fs::exists(dir / "device.key.vavu"));
}

TEST(DeviceIdentity, FifoAtTheKeyPathIsRefusedWithoutWaiting) {
    TempDir dir;
    auto key_path = dir / "device.key";
    ASSERT_EQ(::mkfifo(key_path.c_str(), 0600), 0);
    auto identity = DeviceIdentity::load_or_create(key_path);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message(), "device identity filesystem error: not a regular file");
}

TEST(DeviceIdentity, DanglingSymlinkIsRefusedAndNotFollowedForCreation) {
    TempDir dir;
    auto key_path = dir / "device.key";
    fs::create_symlink(dir / "target.key", key_path);
    auto identity = DeviceIdentity::load_or_create(key_path);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message(), "device identity filesystem error: identity symlink rejected");
    EXPECT_FALSE(fs::exists(dir / "target.key"));
}

TEST(DeviceIdentity, UnreadableLocationIsAFilesystemError) {
    TempDir dir;
    write_file(dir / "file", "x");
    auto identity = DeviceIdentity::load_or_create(dir / "file/device.key");
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().kind(), DeviceIdentityError::Kind::Filesystem);
    EXPECT_EQ(identity.error().message().rfind("device identity filesystem error: ", 0), 0u);
}

TEST(DeviceIdentity, ProofSignsTheLabelledMessageAndVerifiesAgainstThePublicKey) {
    TempDir dir;
    auto identity = DeviceIdentity::load_or_create(dir / "device.key");
    ASSERT_TRUE(identity);

    const std::string device_id = "device-7";
    const std::string nonce = "n0nce with spaces\n";
    auto proof = identity->prove(device_id, "3.1.37", nonce);
    EXPECT_EQ(proof.nonce, nonce);
    EXPECT_EQ(proof.signature.size(), 128u);
    EXPECT_TRUE(is_lower_hex(proof.signature));

    const std::string message = std::string("quarvel-vavu-device-auth3\n") + "device-7\n3.1.37\n" + nonce;
    EXPECT_EQ(DeviceIdentity::proof_message(device_id, "3.1.37", nonce), message);
    EXPECT_TRUE(verifies(identity->public_key_hex(), message, proof.signature));
    // Any other layout, or another key, does not verify.
    EXPECT_FALSE(verifies(identity->public_key_hex(), "device-7\n3.1.37\n" + nonce, proof.signature));
    EXPECT_FALSE(verifies(identity->public_key_hex(), message + "\n", proof.signature));
    EXPECT_FALSE(verifies(rfc_public, message, proof.signature));
}

TEST(DeviceIdentity, ProofMatchesTheRfcKeyDeterministically) {
    TempDir dir;
    write_file(dir / "device.key", rfc_seed);
    auto identity = DeviceIdentity::load_or_create(dir / "device.key");
    ASSERT_TRUE(identity);
    // Ed25519 is deterministic: the same key and message always give the same signature.
    auto a = identity->prove("d", "3.1.37", "n");
    auto b = identity->prove("d", "3.1.37", "n");
    EXPECT_EQ(a.signature, b.signature);
    EXPECT_TRUE(verifies(rfc_public, DeviceIdentity::proof_message("d", "3.1.37", "n"), a.signature));
}

TEST(DeviceIdentity, EnrollmentRequestRefusesBlankFieldsAndKeepsTextsUnchanged) {
    TempDir dir;
    auto identity = DeviceIdentity::load_or_create(dir / "device.key");
    ASSERT_TRUE(identity);

    auto request = identity->enrollment_request(" T ", "host", "linux", "3.1.37");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->enrollment_token, " T ");
    EXPECT_EQ(request->device_public_key, identity->public_key_hex());
    EXPECT_EQ(request->hostname, "host");

    struct Case {
        std::string token, host, platform, version;
    };
    for (const auto& c : std::vector<Case>{{"   ", "h", "p", "v"}, {"t", "", "p", "v"}, {"t", "h", "\t\n", "v"},
                                           {"t", "h", "p", " "}}) {
        auto refused = identity->enrollment_request(c.token, c.host, c.platform, c.version);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "enrollment token, hostname, platform, and agent version must be non-empty");
    }
}

}  // namespace
}  // namespace quarvel::agent
