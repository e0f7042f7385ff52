// The HTTPS front and the command line: request limits, methods, injected faults, and the
// operator commands' output and exit statuses.
#include <sys/stat.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/cli.hpp"
#include "gateway_fixture.hpp"
#include "quarvel/protocol/gateway_contract.hpp"
#include "quarvel/protocol/json.hpp"
#include "quarvel/testing/process.hpp"
#include "quarvel/testing/run_async.hpp"

namespace quarvel::testing {
namespace {

namespace path = gateway::path;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Nothing is started in a `SetUp` here; the tests that use this fixture pass their own options to
// `start`.
class Front : public ReferenceGatewayTest {};

TEST_F(Front, OversizedBodiesAreRefusedBeforeTheyAreRead) {
    auto opts = options();
    // The limit is half the size of the 2048-byte body sent below. That body is blank and not
    // valid JSON, so a 413 instead of a 400 shows that size is checked before content.
    opts.body_limit = 1024;
    start(opts);
    auto answer = post(path::challenge, std::string(2048, ' '));
    EXPECT_EQ(answer.status, 413u);
    EXPECT_EQ(answer.body, "request too large");
    // The server goes on serving.
    EXPECT_EQ(post(path::challenge, Json{{"device_id", "dev_x"}}).status, 404u);
}

TEST_F(Front, InjectedFaultsApplyToTheirPathOnly) {
    auto opts = options();
    // One rule for each of four paths, so the effects can be told apart within a single server.
    for (const char* spec : {"/v3/device/heartbeat=status:503", "/v3/device/challenge=garbage",
                             "/v3/device/resume=drop", "/v3/device/enroll=delay:1"}) {
        auto rule = gateway::parse_fault_rule(spec);
        ASSERT_TRUE(rule) << rule.error();
        opts.faults.push_back(*rule);
    }
    start(opts);
    // An empty object would fail validation with 400, so the 503 shows that the fault takes the
    // place of normal handling.
    auto unavailable = post(path::heartbeat, Json::object());
    EXPECT_EQ(unavailable.status, 503u);
    EXPECT_EQ(unavailable.body, "injected fault");
    auto garbage = post(path::challenge, Json{{"device_id", "d"}});
    EXPECT_EQ(garbage.status, 200u);
    // The status says success and only the body gives the fault away, so a client that looks at
    // the status alone would miss it.
    EXPECT_FALSE(json::parse_strict(garbage.body));
    // A drop yields no HTTP answer at all, so the result is taken from the client and must hold an
    // error.
    auto dropped = run_async(client->post_json(fmt::format("https://localhost:{}{}", server->port(), path::resume), "{}"));
    EXPECT_FALSE(dropped);
    // A delayed request is then answered normally.
    EXPECT_EQ(post(path::enroll, Json::object()).status, 400u);
    // This path has no rule, and its 400 matches that of the delayed enroll: the delay changed
    // when the answer came, not what it was.
    EXPECT_EQ(post(path::connect, Json::object()).status, 400u);
}

TEST_F(Front, ACutAnswerBreaksAtTheClientAfterTheChangeWasRecorded) {
    auto opts = options();
    auto rule = gateway::parse_fault_rule("/v3/device/tasks/accepted=cut");
    ASSERT_TRUE(rule) << rule.error();
    opts.faults.push_back(*rule);
    start(opts);
    auto [device, session] = online_device("device");
    const std::string task = submit(device->id);

    const std::string url = fmt::format("https://localhost:{}{}", server->port(), path::accepted);
    const std::string body = session.with("accepted", Json{{"task_id", task}}).dump();
    // Called directly because the test needs the client's whole result: a response whose status
    // arrived but whose body did not is a success carrying a `body_error`, not a transport error.
    auto answer = run_async(client->post_json(url, body));
    // The status arrives; the body, cut halfway, does not.
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_TRUE(gateway::is_success(answer->status)) << answer->status;
    EXPECT_TRUE(answer->body_error);
    // Read from the database, not from the broken answer. A caller that sees a body error must not
    // conclude that its change was lost.
    EXPECT_EQ(show(task).at("state"), "accepted");
    // Only that connection ended.
    EXPECT_EQ(post(path::challenge, Json{{"device_id", "dev_x"}}).status, 404u);
}

TEST_F(Front, AFaultWithAChanceHitsSomeRequestsAndTheSeedRepeatsWhich) {
    auto opts = options();
    auto rule = gateway::parse_fault_rule("/v3/device/challenge=status:503@0.5");
    ASSERT_TRUE(rule) << rule.error();
    opts.faults.push_back(*rule);
    // The seed fixes the sequence of draws, and both server runs below use it.
    opts.fault_seed = 7;
    // Forty identical requests for an unknown device: 503 where the fault hits and 404 where it
    // does not, so the list of statuses records the draws.
    auto statuses = [this] {
        std::vector<unsigned> seen;
        for (int i = 0; i < 40; ++i) seen.push_back(post(path::challenge, Json{{"device_id", "dev_x"}}).status);
        return seen;
    };
    start(opts);
    const auto first = statuses();
    // Starting a new server with the same options begins the draws again from the seed. Without
    // the restart the second list would continue the first sequence.
    server->stop();
    start(opts);
    EXPECT_EQ(statuses(), first);
    // Both statuses must occur; if the fault hit every request or none, the two lists would be
    // equal whatever the seed did.
    EXPECT_THAT(first, Contains(503u));
    EXPECT_THAT(first, Contains(404u));
    EXPECT_THAT(first, Each(AnyOf(503u, 404u)));
}

TEST(FaultRules, ParseOnlyTheKnownKinds) {
    struct Case {
        const char* spec;
        bool ok;
    };
    const Case cases[] = {{"/v3/device/heartbeat=status:500", true}, {"/v3/device/heartbeat=drop", true},
                          {"/v3/device/heartbeat=delay:250", true},  {"/v3/device/heartbeat=garbage", true},
                          {"/v3/device/heartbeat=status:99", false}, {"/v3/device/heartbeat=delay:", false},
                          {"/v3/device/heartbeat=drop:1", false},    {"heartbeat=drop", false},
                          {"/v3/device/heartbeat", false},           {"/v3/device/heartbeat=explode", false},
                          {"/v3/device/heartbeat=cut", true},        {"/v3/device/heartbeat=cut:1", false},
                          {"/v3/device/heartbeat=drop@0.25", true},  {"/v3/device/heartbeat=status:503@1", true},
                          {"/v3/device/heartbeat=cut@0", false},     {"/v3/device/heartbeat=cut@1.5", false},
                          {"/v3/device/heartbeat=cut@", false},      {"/v3/device/heartbeat=cut@-0.5", false},
                          {"/v3/device/heartbeat=cut@1e-2", false},  {"/v3/device/heartbeat=delay@0.5", false},
                          {"/v3/device/connect=interval", true},     {"/v3/device/connect=mode-case@0.3", true},
                          {"/v3/device/tasks/poll-batch=flood", true}, {"/v3/device/tasks/poll-batch=repeat", true},
                          {"/v3/device/tasks/poll-batch=reoffer", true}, {"/v3/device/heartbeat=truncated", true},
                          {"/v3/device/tasks/cancellations=cancel-flood", true},
                          {"/v3/device/connect=interval:5", false},  {"/v3/device/connect=mode", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        EXPECT_EQ(gateway::parse_fault_rule(c.spec).ok(), c.ok);
    }
    auto rule = gateway::parse_fault_rule("/v3/device/resume=status:409@0.2");
    ASSERT_TRUE(rule) << rule.error();
    EXPECT_EQ(rule->path, "/v3/device/resume");
    EXPECT_EQ(rule->value, 409u);
    // Exact comparison is fine here: the text 0.2 and the literal both give the double nearest to
    // 0.2.
    EXPECT_EQ(rule->chance, 0.2);
    // The text keeps kind and value but not the chance; the server's fault log prints this form.
    EXPECT_EQ(rule->text, "status:409");
}

// ---- the command line, as the built binary ----

class CommandLine : public ::testing::Test {
protected:
    TempDir dir{"quarvel-gateway-cli"};
    // Kept as a string because it is passed on the command line. Commands run one after another
    // share state only through this file.
    std::string db = (dir / "gateway.db").string();

    ProcessResult gateway(std::vector<std::string> args) {
        // The database option goes before the command word, so `{"stats"}` runs as `--db PATH
        // stats`. `args` is a copy, so the caller's list is unchanged.
        args.insert(args.begin(), {"--db", db});
        return run_process(QUARVEL_GATEWAY_BIN, args);
    }

    // Posts a challenge for device "d" to a serving child, once it prints where it listens,
    // trusting the CA that `init` made in dir/tls.
    Result<agent::HttpResponse, agent::TransportError> challenge(ChildProcess& serve) {
        // The child listens on port 0 and the system picks the port, so its number is known only
        // once this line is printed.
        EXPECT_TRUE(serve.wait_for_output("GATEWAY_LISTENING")) << serve.err_so_far();
        const std::string out = serve.out_so_far();
        const auto port = out.substr(out.find("port=") + 5, out.find('\n') - out.find("port=") - 5);
        agent::HttpClientOptions options;
        // The certificate comes from a CA made by `init` that no system store knows, so the client
        // has to be given it for the TLS handshake to succeed.
        options.extra_ca_file = (dir / "tls" / "ca.pem").string();
        auto client = agent::build_http_client(options);
        EXPECT_TRUE(client);
        return run_async((*client)->post_json("https://localhost:" + port + "/v3/device/challenge", R"({"device_id":"d"})"));
    }
};

TEST_F(CommandLine, InitMakesTheDatabaseAndPrivateTlsFiles) {
    auto result = gateway({"init", "--tls-dir", (dir / "tls").string(), "--host", "gw.test"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    for (const char* name : {"ca.pem", "ca.key", "server.pem", "server.key"}) {
        SCOPED_TRACE(name);
        // Owner-only access holds for the certificates as well as the keys, and the directory's
        // own mode is checked after the loop.
        EXPECT_EQ(file_mode(dir / "tls" / name), 0600u);
    }
    EXPECT_EQ(file_mode(dir / "tls"), 0700u);
    EXPECT_TRUE(gateway::Store::open(db));
    // In OpenSSL's subjectAltName syntax a comma starts another entry, so this value would name a
    // second host if it were passed through. It is refused with exit status 1.
    auto bad = gateway({"init", "--tls-dir", (dir / "tls2").string(), "--host", "bad,DNS:evil"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "quarvel-gateway: not a host name: bad,DNS:evil\n");
}

TEST_F(CommandLine, ServeAnswersUntilSigtermAndThenStopsCleanly) {
    ASSERT_EQ(gateway({"init", "--tls-dir", (dir / "tls").string()}).exit_code, 0);
    ChildProcess serve(QUARVEL_GATEWAY_BIN, {"--db", db, "serve", "--tls-dir", (dir / "tls").string(), "--listen",
                                             "127.0.0.1:0", "--poll-hold-ms", "0"});
    auto answer = challenge(serve);
    ASSERT_TRUE(answer);
    // A 404 for an unknown device means the request passed TLS and reached the device lookup, so
    // the server is really working and not just listening.
    EXPECT_EQ(answer->status, 404u);
    EXPECT_EQ(answer->body, "unknown device");

    serve.send_signal(SIGTERM);
    auto result = serve.wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // `MatchesRegex` must match the whole text, so these two lines are all that stdout may hold.
    // Request logs go to stderr, which leaves stdout for scripts to read.
    EXPECT_THAT(result.out, MatchesRegex("GATEWAY_LISTENING address=127.0.0.1 port=[0-9]+\nGATEWAY_STOPPED signal=SIGTERM\n"));
    EXPECT_THAT(result.err, MatchesRegex("GATEWAY_REQUEST method=POST path=/v3/device/challenge status=404 "
                                         "duration_ms=[0-9]+ device=d\n"));
}

TEST_F(CommandLine, ServeLogsEachInjectedFaultBeforeItsRequest) {
    ASSERT_EQ(gateway({"init", "--tls-dir", (dir / "tls").string()}).exit_code, 0);
    // A malformed option ends the command with status 2 before it serves, which is why it can run
    // through `gateway()`, a call that waits for the process to exit.
    auto bad_seed = gateway({"serve", "--tls-dir", (dir / "tls").string(), "--fault-seed", "x"});
    EXPECT_EQ(bad_seed.exit_code, 2);
    // With a chance of 1 the single request is hit whatever the seed, so the expected log is
    // fixed.
    ChildProcess serve(QUARVEL_GATEWAY_BIN,
                       {"--db", db, "serve", "--tls-dir", (dir / "tls").string(), "--listen", "127.0.0.1:0",
                        "--fault", "/v3/device/challenge=status:503@1", "--fault-seed", "3"});
    auto answer = challenge(serve);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503u);

    serve.send_signal(SIGTERM);
    auto result = serve.wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The fault line comes first and shows the rule without its `@1`. The device is logged as `-`
    // although the body names `d`, because the fault answered in place of the normal handling.
    EXPECT_THAT(result.err, MatchesRegex("GATEWAY_FAULT path=/v3/device/challenge fault=status:503\n"
                                         "GATEWAY_REQUEST method=POST path=/v3/device/challenge status=503 "
                                         "duration_ms=[0-9]+ device=-\n"));
}

TEST_F(CommandLine, OperatorCommandsPrintWhatScriptsUseAndExitWithTheirStatus) {
    // No `init` ran before this, so the command has to create the database itself. The store
    // opened next reads the same file.
    auto token = gateway({"token", "create"});
    EXPECT_EQ(token.exit_code, 0);
    EXPECT_THAT(token.out, MatchesRegex("qgt_[0-9a-f]{32}\n"));

    auto store = gateway::Store::open(db);
    ASSERT_TRUE(store);
    // The key is 64 hex digits, the length of a 32-byte key. No request is signed with it here, so
    // a made-up value will do.
    gateway::DeviceRegistration registration{std::string(64, 'a'), "h", "linux", "3.1.37"};
    auto device = store->request_enrollment(registration, 1);
    ASSERT_TRUE(device);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Status 2 stands for a command line that could not be understood, 1 for a well-formed
        // command that was refused, and 0 for success.
        int exit_code;
        const char* out_pattern;
        // Null means that the error text is not compared, as in the usage errors below, where only
        // the status is fixed.
        const char* err;
    };
    const Case cases[] = {
        {"approve an unknown device", {"device", "approve", "dev_nobody"}, 1, "", "quarvel-gateway: unknown device\n"},
        {"set a bad mode", {"device", "set", device->device_id, "--security-mode", "loose"}, 1, "",
         "quarvel-gateway: security mode must be trusted, guarded or locked\n"},
        {"submit without --tool", {"task", "submit", "--device", device->device_id, "--args", "{}"}, 2, "", nullptr},
        {"submit with bad JSON", {"task", "submit", "--device", device->device_id, "--tool", "t", "--args", "{"}, 2, "",
         nullptr},
        {"an unknown option", {"stats", "--verbose"}, 2, "", nullptr},
        {"an unknown command", {"launch"}, 2, "", nullptr},
        {"show an unknown task", {"task", "show", "task_nothing"}, 1, "", "quarvel-gateway: unknown task\n"},
        {"help of a command", {"task", "wait", "--help"}, 0, "usage: quarvel-gateway task wait TASK_ID.*", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = gateway(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        // The optional newline lets one check serve both cases: an empty pattern matches empty
        // output, and a printed text may end with or without a line break.
        EXPECT_THAT(result.out, MatchesRegex(std::string(c.out_pattern) + "\n?"));
        if (c.err) {
            EXPECT_EQ(result.err, c.err);
        }
    }

    auto submitted = gateway({"task", "submit", "--device", device->device_id, "--tool", "agent.echo", "--args",
                              R"({"say":"hi"})", "--deadline-ms", "60000"});
    ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
    EXPECT_THAT(submitted.out, MatchesRegex("task_[0-9a-f]{24}\n"));
    // Drops the trailing newline, which would otherwise become part of the task id passed to the
    // next commands.
    const std::string task = submitted.out.substr(0, submitted.out.size() - 1);

    // A timeout of 0 looks once and returns. The task has not finished, so the status is 3, but
    // the task is still printed and can be read from stdout.
    auto waited = gateway({"task", "wait", task, "--timeout", "0"});
    EXPECT_EQ(waited.exit_code, 3);
    auto shown = json::parse_strict(waited.out);
    ASSERT_TRUE(shown) << waited.out;
    EXPECT_EQ(shown->at("state"), "queued");
    // The extra parentheses keep the comma inside the braces from being taken as a separator
    // between macro arguments.
    EXPECT_EQ(shown->at("arguments"), (Json{{"say", "hi"}}));

    auto cancelled = gateway({"task", "cancel", task});
    EXPECT_EQ(cancelled.exit_code, 0) << cancelled.err;
    // No timeout is given, so this returns only because a cancelled task counts as finished. The
    // status is 0 even though the task did not succeed.
    EXPECT_EQ(gateway({"task", "wait", task}).exit_code, 0);
    auto stats = json::parse_strict(gateway({"stats"}).out);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->at("tasks").at("cancelled"), 1);

    auto oauth = gateway({"oauth", "create", "--device", device->device_id});
    EXPECT_EQ(oauth.exit_code, 0);
    // The id stands alone on the first line so that a script can take it without parsing the
    // address on the second. `\\?` is a literal question mark in the pattern.
    EXPECT_THAT(oauth.out, MatchesRegex("(oar_[0-9a-f]{32})\nhttp://127.0.0.1:28789/oauth/approve\\?request_id=oar_[0-9a-f]{32}\n"));
}

}  // namespace
}  // namespace quarvel::testing
