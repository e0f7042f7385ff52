// The kernel write fence on the agent's own path: an offer admitted with the fence on, run by
// the bundled components in real processes, may write inside the write roots only, whatever
// form the command takes; with no Landlock the task fails closed; with the fence off nothing
// changes.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admission/offer_authorization.hpp"
#include "authorization/agent_kernel.hpp"
#include "authorization/capability_policy.hpp"
#include "command_guard/command_guard.hpp"
#include "execution/task_worker.hpp"
#include "quarvel/component_runtime/write_fence.hpp"
#include "quarvel/testing/env_guard.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
namespace cr = component_runtime;
using json::Json;
using namespace std::chrono_literals;

cr::LandlockSupport no_landlock() { return {0, ENOSYS}; }

#define REQUIRE_LANDLOCK()                                                                              \
    do {                                                                                                \
        const auto support = cr::probe_landlock();                                                      \
        if (support.abi < 1)                                                                            \
            GTEST_SKIP() << "this kernel offers no Landlock (errno " << support.error                  \
                         << "): the real fence cannot be tested here; the probe seam tests still run"; \
    } while (0)

class KernelFenceTest : public ::testing::Test {
protected:
    KernelFenceTest() : env_{{"QUARVEL_VAVU_AGENT_STATE_DIR", (temp_ / "state").string()}} {
        fs::create_directories(root);
        fs::create_directories(outside);
        testing::write_file(outside / "victim", "keep me");
    }

    ComponentFence fence(cr::LandlockProbe probe = cr::probe_landlock) const {
        return ComponentFence{{root}, temp_ / "state", probe};
    }

    // The offer through the agent's gate, then run as a claimed task would be. `admitted_roots`
    // are the roots the offer gate checks fs.write against; the fence has its own.
    protocol::TaskOutcome run(const std::string& tool, Json arguments, const std::optional<ComponentFence>& fence,
                              std::vector<fs::path> admitted_roots = {}) {
        if (admitted_roots.empty()) admitted_roots = {root};
        AgentKernel kernel(build_capability_policy(SecurityMode::Trusted, admitted_roots), builtin_tool_requirement,
                           [] { return std::uint64_t{1000}; });
        const auto id = "task-" + std::to_string(++tasks_);
        protocol::TaskOffer offer{*TaskId::create(id), tool, std::move(arguments), *IdempotencyKey::create(id),
                                  std::nullopt};
        OfferContext context{admitted_roots, default_blocked_commands(), std::filesystem::path(QUARVEL_BUNDLED_COMPONENTS), fence};
        auto verdict = authorize_offer(kernel, offer, context);
        if (!verdict.accepted() || verdict.accepted()->task.component() == nullptr) {
            ADD_FAILURE() << "the offer was not admitted to a component: "
                          << (verdict.error() ? verdict.error()->message
                              : verdict.rejected() ? verdict.rejected()->rejection.code + ": " + verdict.rejected()->rejection.message
                                                   : std::string("approval required"));
            return protocol::TaskOutcome::failed({"not_admitted", "", false});
        }
        return execute_claimed_task(offer.task_id, 20000ms, verdict.accepted()->task.component()->plan);
    }

    Json exec(const std::string& command, const std::optional<ComponentFence>& fence) {
        auto outcome = run("process.exec", Json{{"command", command}, {"cwd", root.string()}}, fence);
        return succeeded(outcome);
    }

    static Json succeeded(const protocol::TaskOutcome& outcome) {
        if (const auto* done = std::get_if<protocol::TaskOutcome::Succeeded>(&outcome.value)) return done->result;
        const auto& error = std::get<protocol::TaskOutcome::Failed>(outcome.value).error;
        ADD_FAILURE() << "task failed: " << error.code << ": " << error.message;
        return Json::object();
    }

    testing::TempDir temp_;
    testing::EnvGuard env_;
    const fs::path root = temp_ / "workspace";
    const fs::path outside = temp_ / "elsewhere";
    int tasks_ = 0;
};

TEST_F(KernelFenceTest, CommandsWriteInsideTheRootsAndNowhereElse) {
    REQUIRE_LANDLOCK();
    const std::string in = root.string(), out = outside.string();
    struct Case {
        const char* name;
        std::string command;
        bool allowed;
        fs::path made;  // the file the command makes, when it is allowed to
    };
    const std::vector<Case> cases = {
        {"write inside a root", "echo x > " + in + "/made", true, root / "made"},
        {"write to the temporary directory", "echo x > \"$TMPDIR/scratch\" && echo x > " + in + "/tmp-ok", true,
         root / "tmp-ok"},
        {"write outside", "echo x > " + out + "/made", false, outside / "made"},
        {"remove outside, the command hidden from the guard", "$(printf rm) -f " + out + "/victim", false, {}},
        {"a script written into the root and run from there",
         "printf '#!/bin/sh\\necho x > " + out + "/by-script\\n' > " + in + "/s.sh && chmod +x " + in + "/s.sh && " +
             in + "/s.sh",
         false, outside / "by-script"},
        {"/tmp is not the temporary directory", "echo x > /tmp/quarvel-fence-" + std::to_string(::getpid()), false,
         "/tmp/quarvel-fence-" + std::to_string(::getpid())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json result = exec(c.command, fence());
        if (c.allowed) {
            EXPECT_EQ(result.value("exit_code", -1), 0) << result.dump();
            EXPECT_TRUE(fs::exists(c.made));
        } else {
            EXPECT_NE(result.value("exit_code", 0), 0) << result.dump();
            EXPECT_NE(result.value("stderr", "").find("Permission denied"), std::string::npos) << result.dump();
            if (!c.made.empty()) {
                EXPECT_FALSE(fs::exists(c.made));
            }
        }
        EXPECT_EQ(testing::read_file(outside / "victim"), "keep me");
    }
}

TEST_F(KernelFenceTest, ABackgroundProcessStaysInsideTheFenceAfterItsCall) {
    REQUIRE_LANDLOCK();
    const Json started = succeeded(run(
        "process.start",
        Json{{"command", "echo x > " + outside.string() + "/background; echo done > " + root.string() + "/done"},
             {"cwd", root.string()}},
        fence()));
    ASSERT_TRUE(started.contains("id")) << started.dump();
    const Json ended = succeeded(run("process.wait", Json{{"id", started["id"]}, {"timeout_ms", 20000}}, fence()));
    EXPECT_EQ(ended.value("running", true), false) << ended.dump();
    EXPECT_EQ(testing::read_file(root / "done"), "done\n");
    EXPECT_FALSE(fs::exists(outside / "background"));
    const Json log = succeeded(run("process.logs", Json{{"id", started["id"]}, {"stream", "stderr"}}, fence()));
    EXPECT_NE(log.value("content", "").find("Permission denied"), std::string::npos) << log.dump();
}

TEST_F(KernelFenceTest, FsWriteIsHeldByTheKernelAsWell) {
    REQUIRE_LANDLOCK();
    testing::write_file(root / "note.txt", "");
    testing::write_file(outside / "note.txt", "keep me");
    const Json written =
        succeeded(run("fs.write", Json{{"path", (root / "note.txt").string()}, {"content", "hello"}}, fence()));
    EXPECT_EQ(written.value("bytes_written", 0), 5) << written.dump();
    EXPECT_EQ(testing::read_file(root / "note.txt"), "hello");

    // The offer gate lets this one through (it is told of a second root); the kernel does not.
    auto refused = run("fs.write", Json{{"path", (outside / "note.txt").string()}, {"content", "hello"}}, fence(),
                       {root, outside});
    ASSERT_FALSE(refused.is_succeeded());
    const auto& error = std::get<protocol::TaskOutcome::Failed>(refused.value).error;
    EXPECT_NE(error.message.find("Permission denied"), std::string::npos) << error.code << ": " << error.message;
    EXPECT_EQ(testing::read_file(outside / "note.txt"), "keep me");
}

TEST_F(KernelFenceTest, WithoutLandlockTheTaskFailsAndNothingRuns) {
    testing::write_file(root / "ran", "not yet");
    const std::vector<std::pair<std::string, Json>> tasks = {
        {"process.exec", Json{{"command", "echo ran > " + root.string() + "/ran"}, {"cwd", root.string()}}},
        {"process.start", Json{{"command", "echo ran > " + root.string() + "/ran"}, {"cwd", root.string()}}},
        {"fs.write", Json{{"path", (root / "ran").string()}, {"content", "ran"}}},
    };
    for (const auto& [tool, arguments] : tasks) {
        SCOPED_TRACE(tool);
        auto outcome = run(tool, arguments, fence(no_landlock));
        ASSERT_FALSE(outcome.is_succeeded());
        const auto& error = std::get<protocol::TaskOutcome::Failed>(outcome.value).error;
        EXPECT_EQ(error.code, "write_fence_unavailable");
        EXPECT_EQ(error.message,
                  "start component: write fence unavailable: the kernel offers no Landlock: Function not implemented "
                  "(os error 38)");
        EXPECT_FALSE(error.retryable);
        EXPECT_EQ(testing::read_file(root / "ran"), "not yet");
    }
}

TEST_F(KernelFenceTest, WithTheFenceOffCommandsWriteWhereTheyCould) {
    const Json result = exec("echo x > " + outside.string() + "/made", std::nullopt);
    EXPECT_EQ(result.value("exit_code", -1), 0) << result.dump();
    EXPECT_EQ(testing::read_file(outside / "made"), "x\n");
    EXPECT_FALSE(fs::exists(temp_ / "state" / "components" / "process" / "tmp"));
}

}  // namespace
}  // namespace quarvel::agent
