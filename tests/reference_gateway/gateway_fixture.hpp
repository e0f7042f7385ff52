// A reference Gateway served in-process over real TLS, with a client that trusts it, an
// operator connection to the same database, a clock the test moves, and devices that sign
// with the agent's own identity code.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gateway/certificates.hpp"
#include "gateway/http_client.hpp"
#include "gateway/server.hpp"
#include "gateway/store.hpp"
#include "identity/device_identity.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::testing {

using gateway::Json;

// A device key kept in its own directory.
struct TestDevice {
    explicit TestDevice(const std::filesystem::path& dir);
    agent::DeviceIdentity identity;
    std::string id;  // set once enrolled
};

struct TestSession {
    std::string device_id;
    std::string session_id;
    std::string session_token;
    // {"device_id", "session_id", "session_token"} plus `field`: `value`.
    Json with(const std::string& field, Json value) const;
    Json credentials() const;
};

class ReferenceGatewayTest : public ::testing::Test {
protected:
    TempDir dir{"quarvel-reference-gateway"};
    std::filesystem::path db = dir / "gateway.db";
    std::atomic<std::uint64_t> now_ms{1'800'000'000'000};
    gateway::KeyAndCertificate ca;
    std::unique_ptr<gateway::Server> server;
    std::shared_ptr<agent::HttpClient> client;
    std::optional<gateway::Store> operator_store;  // a second connection, as operator commands use

    void SetUp() override;
    void TearDown() override;

    // Options with the fixture's certificate and clock; poll hold 0 unless a test says otherwise.
    gateway::ServerOptions options() const;
    void start(gateway::ServerOptions options);
    void start() { start(options()); }
    void restart();

    agent::HttpResponse post(std::string_view path, const std::string& body);
    agent::HttpResponse post(std::string_view path, const Json& body) { return post(path, body.dump()); }
    gateway::Store& store() { return *operator_store; }

    std::string create_token(bool reusable = false);
    // Enrolls with a fresh token; sets device.id.
    void enroll(TestDevice& device);
    // Challenge and connect, signing with the device's key; the connect answer.
    agent::HttpResponse connect_raw(const TestDevice& device, std::string_view signed_version = "3.1.37",
                                    std::string_view hello_version = "3.1.37");
    TestSession connect(const TestDevice& device);
    // An enrolled and connected device in its own directory.
    std::pair<std::unique_ptr<TestDevice>, TestSession> online_device(std::string_view name);

    std::string submit(const std::string& device_id, Json arguments = Json::object(), std::string tool = "agent.echo");
    Json show(const std::string& task_id);
    Json poll(const TestSession& session, std::uint32_t max_tasks = 64);
};

}  // namespace quarvel::testing
