#include "gateway_fixture.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "quarvel/protocol/gateway_contract.hpp"
#include "quarvel/protocol/json.hpp"
#include "quarvel/testing/run_async.hpp"

namespace quarvel::testing {

namespace path = gateway::path;

namespace {

agent::DeviceIdentity load_identity(const std::filesystem::path& dir) {
    auto identity = agent::DeviceIdentity::load_or_create(dir / "device.key");
    if (!identity) {
        std::fprintf(stderr, "test device key: %s\n", identity.error().message().c_str());
        std::abort();
    }
    return std::move(*identity);
}

Json parse(const std::string& body) {
    auto parsed = json::parse_strict(body);
    return parsed ? std::move(*parsed) : Json();
}

}  // namespace

TestDevice::TestDevice(const std::filesystem::path& dir) : identity(load_identity(dir)) {}

Json TestSession::credentials() const {
    return Json{{"device_id", device_id}, {"session_id", session_id}, {"session_token", session_token}};
}

Json TestSession::with(const std::string& field, Json value) const {
    Json body = credentials();
    body[field] = std::move(value);
    return body;
}

void ReferenceGatewayTest::SetUp() {
    auto made = gateway::make_ca("Reference Gateway Test CA", 2);
    ASSERT_TRUE(made) << made.error();
    ca = *made;
    write_file(dir / "ca.pem", ca.certificate_pem);
    auto opened = gateway::Store::open(db);
    ASSERT_TRUE(opened) << opened.error();
    operator_store.emplace(std::move(*opened));
}

void ReferenceGatewayTest::TearDown() {
    if (server) server->stop();
}

gateway::ServerOptions ReferenceGatewayTest::options() const {
    gateway::ServerOptions options;
    auto leaf = gateway::make_server_certificate({"localhost"}, ca, 2);
    if (!leaf) {
        std::fprintf(stderr, "test server certificate: %s\n", leaf.error().c_str());
        std::abort();
    }
    options.certificate_chain_pem = leaf->certificate_pem;
    options.private_key_pem = leaf->private_key_pem;
    options.poll_hold = std::chrono::milliseconds(0);
    options.watch_interval = std::chrono::milliseconds(5);
    options.clock = [this] { return now_ms.load(); };
    options.log_requests = false;
    return options;
}

void ReferenceGatewayTest::start(gateway::ServerOptions options) {
    auto started = gateway::Server::start(db, std::move(options));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    agent::HttpClientOptions client_options;
    client_options.connect_timeout = std::chrono::seconds(5);
    client_options.request_timeout = std::chrono::seconds(30);
    client_options.extra_ca_file = (dir / "ca.pem").string();
    auto built = agent::build_http_client(client_options);
    ASSERT_TRUE(built) << built.error();
    client = *built;
}

void ReferenceGatewayTest::restart() {
    auto kept = options();
    server->stop();
    server.reset();
    start(std::move(kept));
}

agent::HttpResponse ReferenceGatewayTest::post(std::string_view target, const std::string& body) {
    std::string url = fmt::format("https://localhost:{}{}", server->port(), target);
    auto answer = run_async(client->post_json(url, body));
    if (!answer) {
        ADD_FAILURE() << "no answer from " << target << ": " << answer.error().detail;
        return agent::HttpResponse{0, {}};
    }
    return *answer;
}

std::string ReferenceGatewayTest::create_token(bool reusable) {
    auto token = store().create_token(reusable, 0, now_ms);
    EXPECT_TRUE(token);
    return token ? *token : std::string();
}

void ReferenceGatewayTest::enroll(TestDevice& device) {
    Json body{{"enrollment_token", create_token()},
              {"device_public_key", device.identity.public_key_hex()},
              {"hostname", "box-1"},
              {"platform", "linux"},
              {"agent_version", "3.1.37"}};
    auto answer = post(path::enroll, body);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    device.id = parse(answer.body).at("device_id").get<std::string>();
}

agent::HttpResponse ReferenceGatewayTest::connect_raw(const TestDevice& device, std::string_view signed_version,
                                                      std::string_view hello_version) {
    auto challenge = post(path::challenge, Json{{"device_id", device.id}});
    EXPECT_EQ(challenge.status, 200u) << challenge.body;
    const std::string nonce = parse(challenge.body).value("nonce", "");
    auto proof = device.identity.prove(device.id, signed_version, nonce);
    Json hello{{"device_id", device.id},
               {"hostname", "box-1"},
               {"platform", "linux"},
               {"agent_version", hello_version},
               {"capabilities", Json::array({"agent.echo"})},
               {"tool_routes", Json{{"agent.echo", "agent.echo"}}}};
    return post(path::connect, Json{{"hello", hello}, {"proof", proof.to_json()}});
}

TestSession ReferenceGatewayTest::connect(const TestDevice& device) {
    auto answer = connect_raw(device);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    Json accepted = parse(answer.body);
    return TestSession{device.id, accepted.value("session_id", ""), accepted.value("session_token", "")};
}

std::pair<std::unique_ptr<TestDevice>, TestSession> ReferenceGatewayTest::online_device(std::string_view name) {
    auto device = std::make_unique<TestDevice>(dir.make_subdir(name));
    enroll(*device);
    auto session = connect(*device);
    return {std::move(device), session};
}

std::string ReferenceGatewayTest::submit(const std::string& device_id, Json arguments, std::string tool) {
    auto id = store().submit_task(gateway::NewTask{device_id, std::move(tool), std::move(arguments), std::nullopt},
                                  now_ms);
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    return id ? *id : std::string();
}

Json ReferenceGatewayTest::show(const std::string& task_id) {
    auto task = store().show_task(task_id);
    EXPECT_TRUE(task) << (task ? "" : task.error().message);
    return task ? *task : Json();
}

Json ReferenceGatewayTest::poll(const TestSession& session, std::uint32_t max_tasks) {
    auto answer = post(path::poll_batch, session.with("max_tasks", max_tasks));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return parse(answer.body);
}

}  // namespace quarvel::testing
