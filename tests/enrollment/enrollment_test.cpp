#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/isolation.hpp"
#include "enrollment/enrollment.hpp"
#include "identity/device_identity.hpp"
#include "quarvel/core/event_line.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/net.hpp"
#include "quarvel/testing/run_async.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::FakeGateway;
using testing::file_mode;
using testing::read_file;
using testing::run_async;
using testing::TempDir;

constexpr const char* accepted_body = R"({"device_id":"dev-1","credential_id":"cred-1"})";

// Collects what the agent writes as event lines on stdout.
class CapturedStdout {
public:
    CapturedStdout() : fd_(::open((dir_ / "stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        redirect_event_streams(fd_, -1);
    }
    ~CapturedStdout() {
        redirect_event_streams(-1, -1);
        ::close(fd_);
    }
    std::string text() const { return read_file(dir_ / "stdout"); }

private:
    TempDir dir_;
    int fd_;
};

// A private state directory under a "quarvel-next" component, not yet created, named by the
// settings as the agent expects, and a fixed host name.
class EnrollmentTest : public ::testing::Test {
protected:
    TempDir root;
    fs::path state = root / "quarvel-next/agent";
    Settings settings = [this] {
        Settings s;
        s.state_dir = state.string();
        s.hostname = "box-7";
        return s;
    }();

    static EnrollmentClientFactory trusting(const FakeGateway& gw) {
        return [options = gw.client_options()] { return build_http_client(options); };
    }
    std::string public_key_on_disk() const {
        auto identity = DeviceIdentity::load_or_create(state / "device.key");
        return identity ? identity->public_key_hex() : "";
    }
};

TEST_F(EnrollmentTest, EnrollsOverTlsAtTheDedicatedOriginAndPrintsTheDeviceBlock) {
    FakeGateway gw(FakeGateway::Mode::Tls, {"vavu.quarvel.example"});
    gw.respond("/v3/device/enroll", Answer(200, accepted_body));
    const std::string url = "https://vavu.quarvel.example/";
    Settings isolated = settings;
    isolated.agent_namespace = "quarvel-next-staging";
    ASSERT_TRUE(ensure_vavu_agent_isolation(url, isolated));

    CapturedStdout out;
    auto result = run_async(enroll(settings, url, "T-123", trusting(gw)));
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(out.text(), "Device ID:\ndev-1\n\nGateway:\nhttps://vavu.quarvel.example\n");
    ASSERT_EQ(gw.count("/v3/device/enroll"), 1u);
    auto request = gw.requests_to("/v3/device/enroll")[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.json, nlohmann::json({{"enrollment_token", "T-123"},
                                            {"device_public_key", public_key_on_disk()},
                                            {"hostname", "box-7"},
                                            {"platform", "linux"},
                                            {"agent_version", "3.1.37"}}));
    EXPECT_EQ(file_mode(state), 0700u);
    EXPECT_EQ(file_mode(state / "device.key"), 0600u);
    EXPECT_EQ(file_mode(state / "enrollment.json"), 0600u);
    EXPECT_EQ(read_file(state / "enrollment.json"),
              "{\n  \"device_id\": \"dev-1\",\n  \"credential_id\": \"cred-1\",\n"
              "  \"gateway\": \"https://vavu.quarvel.example\",\n  \"agent_version\": \"3.1.37\"\n}\n");
}

TEST_F(EnrollmentTest, TrailingSlashesAreRemovedFromTheRequestUrlAndTheRecord) {
    FakeGateway gw;
    gw.respond("/v3/device/enroll", Answer(200, accepted_body));
    CapturedStdout out;
    auto result = run_async(enroll(settings, gw.origin() + "///", "T", trusting(gw)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(gw.count("/v3/device/enroll"), 1u);
    EXPECT_EQ(gw.requests().size(), 1u);
    EXPECT_NE(read_file(state / "enrollment.json").find("\"gateway\": \"" + gw.origin() + "\",\n"), std::string::npos);
    EXPECT_EQ(out.text(), "Device ID:\ndev-1\n\nGateway:\n" + gw.origin() + "\n");
}

TEST_F(EnrollmentTest, GatewayFailuresLeaveNoRecordButKeepTheNewKey) {
    struct Case {
        const char* name;
        Answer answer;
        std::string error_prefix;
        std::string error_part = {};
    };
    const std::vector<Case> cases = {
        {"forbidden", Answer(403, "token expired"), "Gateway rejected enrollment (403 Forbidden): token expired"},
        {"server error, empty body", Answer(500, ""), "Gateway rejected enrollment (500 Internal Server Error): "},
        {"redirect is not followed", Answer(302, "moved").with_header("Location", "http://127.0.0.1:1/"),
         "Gateway rejected enrollment (302 Found): moved"},
        {"no credential id", Answer(200, R"({"device_id":"dev-1"})"), "decode enrollment response: ",
         "missing field `credential_id`"},
        {"invalid device id", Answer(200, R"({"device_id":"","credential_id":"c"})"),
         "decode enrollment response: "},
        {"not JSON", Answer(200, "ok"), "decode enrollment response: "},
    };
    for (const auto& c : cases) {
        FakeGateway gw;
        gw.respond("/v3/device/enroll", c.answer);
        CapturedStdout out;
        auto result = run_async(enroll(settings, gw.origin(), "T", trusting(gw)));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << result.error();
        if (c.error_prefix.back() != ' ') {
            EXPECT_EQ(result.error(), c.error_prefix) << c.name;
        }
        EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.name << ": " << result.error();
        EXPECT_FALSE(fs::exists(state / "enrollment.json")) << c.name;
        EXPECT_TRUE(fs::exists(state / "device.key")) << c.name;
        EXPECT_EQ(out.text(), "") << c.name;
    }
}

TEST_F(EnrollmentTest, ARejectedReEnrollmentKeepsTheExistingRecord) {
    FakeGateway gw;
    gw.respond_sequence("/v3/device/enroll", {Answer(200, accepted_body), Answer(403, "no")});
    {
        CapturedStdout out;
        ASSERT_TRUE(run_async(enroll(settings, gw.origin(), "T", trusting(gw))));
    }
    auto before = read_file(state / "enrollment.json");
    auto key = read_file(state / "device.key");
    auto again = run_async(enroll(settings, gw.origin(), "T", trusting(gw)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Gateway rejected enrollment (403 Forbidden): no");
    EXPECT_EQ(read_file(state / "enrollment.json"), before);
    EXPECT_EQ(read_file(state / "device.key"), key);
    // Both requests carried the same key.
    auto requests = gw.requests_to("/v3/device/enroll");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].json["device_public_key"], requests[1].json["device_public_key"]);
}

TEST_F(EnrollmentTest, UrlChecksFailBeforeAnythingIsWritten) {
    struct Case {
        std::string url;
        std::string error;  // "" means the URL checks pass
    };
    const std::string absolute = "Gateway URL must be an absolute HTTP or HTTPS URL";
    const std::string extras = "Gateway URL must not contain credentials, query, or fragment";
    const std::string loopback = "unencrypted enrollment is allowed only on loopback";
    const std::vector<Case> cases = {
        {"http://localhost", ""},
        {"http://LOCALHOST:8080/", ""},
        {"http://127.0.0.1:1", ""},
        {"http://[::1]:8080", ""},
        {"https://gateway.example/base", ""},
        {"not a url", "invalid Gateway URL: "},
        {"", "invalid Gateway URL: "},
        {"https://:443", "invalid Gateway URL: empty host"},
        {"https://gateway.example:65536/", "invalid Gateway URL: invalid port number"},
        {"https://gateway.example:65535/", ""},
        {"ftp://localhost/", absolute},
        {"mailto:ops@localhost", absolute},
        {"https:gateway.example", absolute},
        {"https://user@gateway.example", extras},
        {"https://:secret@gateway.example", extras},
        {"https://gateway.example/?token=1", extras},
        {"https://gateway.example/#top", extras},
        {"http://192.0.2.1", loopback},
        {"http://gateway.example", loopback},
        {"http://127.0.0.2", loopback},
    };
    for (const auto& c : cases) {
        auto checked = check_enrollment_url(c.url);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.url << ": " << checked.error();
            continue;
        }
        ASSERT_FALSE(checked) << c.url;
        if (c.error.back() == ' ') {
            EXPECT_EQ(checked.error().rfind(c.error, 0), 0u) << c.url << ": " << checked.error();
        } else {
            EXPECT_EQ(checked.error(), c.error) << c.url;
        }

        bool client_built = false;
        auto result = run_async(enroll(settings, c.url, "T", [&]() -> Result<std::shared_ptr<HttpClient>> {
            client_built = true;
            return fail("unexpected");
        }));
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error(), checked.error()) << c.url;
        EXPECT_FALSE(client_built) << c.url;
        EXPECT_FALSE(fs::exists(state)) << c.url;
    }
}

TEST_F(EnrollmentTest, LocalFailuresCarryTheirStepPrefix) {
    FakeGateway gw;
    gw.respond("/v3/device/enroll", Answer(200, accepted_body));

    auto blank = run_async(enroll(settings, gw.origin(), "   ", trusting(gw)));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(),
              "build enrollment request: enrollment token, hostname, platform, and agent version must be non-empty");

    auto no_client = run_async(enroll(settings, gw.origin(), "T", []() -> Result<std::shared_ptr<HttpClient>> {
        return fail("build HTTP client: no TLS backend");
    }));
    ASSERT_FALSE(no_client);
    EXPECT_EQ(no_client.error(), "build enrollment client: build HTTP client: no TLS backend");
    EXPECT_EQ(gw.count("/v3/device/enroll"), 0u);

    auto refused = run_async(
        enroll(settings, "http://127.0.0.1:" + std::to_string(testing::refused_port()), "T", trusting(gw)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("contact Gateway: ", 0), 0u) << refused.error();
    EXPECT_NE(refused.error().find("transport_kind=connect"), std::string::npos) << refused.error();

    // A symbolic link in place of the key stops enrollment with the identity prefix.
    fs::remove(state / "device.key");
    fs::create_symlink(root / "elsewhere", state / "device.key");
    auto linked = run_async(enroll(settings, gw.origin(), "T", trusting(gw)));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "load device identity: device identity filesystem error: identity symlink rejected");
    EXPECT_FALSE(fs::exists(state / "enrollment.json"));
}

TEST_F(EnrollmentTest, StateDirectoryThatCannotBeCreatedIsReported) {
    testing::write_file(root / "quarvel-next", "a file, not a directory");
    auto result = run_async(enroll(settings, "http://localhost", "T", [] { return build_http_client({}); }));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("create Agent state: ", 0), 0u) << result.error();
}

TEST_F(EnrollmentTest, PendingEnrollmentRegistersTheKeyWithoutAToken) {
    FakeGateway gw;
    gw.respond("/v3/device/request-enrollment", Answer(200, R"({"device_id":"dev-p","credential_id":"cred-p"})"));
    CapturedStdout out;
    auto result = run_async(request_pending_enrollment(settings, gw.origin() + "/", trusting(gw)));
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(out.text(), "ENROLLMENT_PENDING device_id=dev-p\n");
    ASSERT_EQ(gw.count("/v3/device/request-enrollment"), 1u);
    EXPECT_EQ(gw.requests_to("/v3/device/request-enrollment")[0].json,
              nlohmann::json({{"device_public_key", public_key_on_disk()},
                              {"hostname", "box-7"},
                              {"platform", "linux"},
                              {"agent_version", "3.1.37"}}));
    EXPECT_EQ(read_file(state / "enrollment.json"),
              "{\n  \"device_id\": \"dev-p\",\n  \"credential_id\": \"cred-p\",\n  \"gateway\": \"" + gw.origin() +
                  "\",\n  \"agent_version\": \"3.1.37\"\n}\n");
    EXPECT_EQ(file_mode(state / "enrollment.json"), 0600u);
}

TEST_F(EnrollmentTest, PendingEnrollmentRejectionAndDecodeFailures) {
    FakeGateway gw;
    gw.respond_sequence("/v3/device/request-enrollment",
                        {Answer(409, "already waiting"), Answer(200, R"({"credential_id":"c"})")});
    auto rejected = run_async(request_pending_enrollment(settings, gw.origin(), trusting(gw)));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), "Gateway rejected enrollment request (409 Conflict): already waiting");
    auto undecodable = run_async(request_pending_enrollment(settings, gw.origin(), trusting(gw)));
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().rfind("decode enrollment response: ", 0), 0u) << undecodable.error();
    EXPECT_NE(undecodable.error().find("device_id"), std::string::npos) << undecodable.error();
    EXPECT_FALSE(fs::exists(state / "enrollment.json"));
}

}  // namespace
}  // namespace quarvel::agent
