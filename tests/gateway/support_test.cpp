// The shared test support is used by every later suite; these cases pin down what its
// users rely on.
#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "quarvel/testing/env_guard.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/process.hpp"
#include "quarvel/testing/run_async.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::testing {
namespace {

using namespace std::chrono_literals;

TEST(TestSupport, TempDirIsRemovedWithItsContent) {
    std::filesystem::path kept;
    {
        TempDir dir;
        kept = dir.path();
        auto sub = dir.make_subdir("quarvel-next/state");
        write_file(sub / "f", "x");
        std::filesystem::permissions(sub, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_EQ(read_file(sub / "f"), "x");
        EXPECT_EQ(file_mode(sub), 0500u);
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TestSupport, EnvGuardRestoresSetAndUnsetVariables) {
    ::setenv("QUARVEL_TEST_A", "before", 1);
    ::unsetenv("QUARVEL_TEST_B");
    {
        EnvGuard env;
        env.set("QUARVEL_TEST_A", "during").unset("QUARVEL_TEST_A").set("QUARVEL_TEST_B", "new");
        EXPECT_EQ(std::getenv("QUARVEL_TEST_A"), nullptr);
        EXPECT_STREQ(std::getenv("QUARVEL_TEST_B"), "new");
    }
    EXPECT_STREQ(std::getenv("QUARVEL_TEST_A"), "before");
    EXPECT_EQ(std::getenv("QUARVEL_TEST_B"), nullptr);
    ::unsetenv("QUARVEL_TEST_A");
}

TEST(TestSupport, RunProcessCapturesOutputStatusAndEnvironment) {
    ProcessOptions options;
    options.set_env = {{"QUARVEL_TEST_WORD", "hello"}};
    options.stdin_data = "from stdin";
    auto r = run_process("/bin/sh", {"-c", "cat; echo \" $QUARVEL_TEST_WORD\"; echo oops >&2; exit 3"}, options);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "from stdin hello\n");
    EXPECT_EQ(r.err, "oops\n");

    ChildProcess child("/bin/sh", {"-c", "echo ready; exec sleep 30"});
    ASSERT_TRUE(child.wait_for_output("ready"));
    child.send_signal(SIGTERM);
    auto killed = child.wait();
    EXPECT_EQ(killed.signal, SIGTERM);
    EXPECT_EQ(killed.exit_code, -1);
}

TEST(TestSupport, FakeGatewayScriptsSequencesHandlersAndUnscriptedPaths) {
    FakeGateway gw;
    gw.respond_sequence("/seq", {Answer(500, "first"), Answer(200, "second")});
    gw.respond_with("/echo", [](const RecordedRequest& r) { return Answer(201, r.json.dump()); });
    auto client = build_http_client(gw.client_options());
    ASSERT_TRUE(client);
    auto body_of = [&](std::string path, std::string body) {
        auto r = run_async((*client)->post_json(gw.url(path), std::move(body)));
        EXPECT_TRUE(r);
        return r ? std::to_string(r->status) + " " + r->body : std::string("failed");
    };
    EXPECT_EQ(body_of("/seq", "{}"), "500 first");
    EXPECT_EQ(body_of("/seq", "{}"), "200 second");
    EXPECT_EQ(body_of("/seq", "{}"), "200 second");
    EXPECT_EQ(body_of("/echo", R"({"a":1})"), R"(201 {"a":1})");
    EXPECT_EQ(body_of("/unscripted", "not json"), "404 not found");

    auto log = gw.requests();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[3].json["a"], 1);
    EXPECT_TRUE(log[4].json.is_null());
    EXPECT_EQ(log[4].body, "not json");
    EXPECT_EQ(gw.count("/seq"), 3u);
}

TEST(TestSupport, StoppedFakeGatewayRefusesConnections) {
    FakeGateway gw;
    gw.respond("/x", Answer(200, "{}"));
    auto client = build_http_client(gw.client_options(1s, 2s));
    ASSERT_TRUE(client);
    ASSERT_TRUE(run_async((*client)->post_json(gw.url("/x"), "{}")));
    gw.stop();
    auto r = run_async((*client)->post_json(gw.url("/x"), "{}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(agent::transport_kind(r.error()), "connect") << r.error().detail;
}

}  // namespace
}  // namespace quarvel::testing
