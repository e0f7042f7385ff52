// How long a task may run: its deadline against the default, and the ceiling of a component
// task by tool and "timeout_ms".
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/task_worker.hpp"

namespace quarvel::agent {
namespace {

using namespace std::chrono_literals;

protocol::TaskOffer offer(std::string tool, json::Json arguments) {
    return protocol::TaskOffer{*TaskId::create("t-1"), std::move(tool), std::move(arguments),
                               *IdempotencyKey::create("k-1"), std::nullopt};
}

TEST(TaskExecutionTimeout, TheDeadlineShortensTheDefaultOrFailsTheTask) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> deadline;
        std::uint64_t now;
        Millis limit;  // 0: the deadline failure
    };
    const std::vector<Case> cases = {
        {"no deadline", std::nullopt, 1000, 120000ms},
        {"deadline two seconds away caps a long limit", 3000, 1000, 2000ms},
        {"deadline further than the default", 500000, 1000, 120000ms},
        {"deadline now", 1000, 1000, 0ms},
        {"deadline passed", 999, 1000, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto limit = task_execution_timeout(c.deadline, c.now, 120000ms);
        if (c.limit == 0ms) {
            EXPECT_FALSE(limit);
            if (!limit) {
                EXPECT_EQ(limit.error().code, "task_deadline_exceeded");
                EXPECT_EQ(limit.error().message, "task deadline elapsed before execution");
                EXPECT_FALSE(limit.error().retryable);
            }
        } else {
            EXPECT_TRUE(limit);
            if (limit) {
                EXPECT_EQ(*limit, c.limit);
            }
        }
    }
}

TEST(ComponentExecutionCeiling, FollowsTheToolAndTimeoutMs) {
    struct Case {
        const char* tool;
        json::Json arguments;
        Millis ceiling;
    };
    const std::vector<Case> cases = {
        {"process.exec", {{"timeout_ms", 1000}}, 3000ms},
        {"process.exec", {{"timeout_ms", 10000000}}, 302000ms},
        {"process.exec", {{"timeout_ms", 299999}}, 301999ms},
        {"process.exec", {{"timeout_ms", 300000}}, 302000ms},
        {"process.exec", {{"timeout_ms", -5}}, 7000ms},
        {"process.exec", {{"timeout_ms", 1.5}}, 7000ms},
        {"process.exec", {{"timeout_ms", "1000"}}, 7000ms},
        {"ssh.exec", json::Json::object(), 7000ms},
        {"process.wait", {{"timeout_ms", 0}}, 2000ms},
        {"git.push", {{"timeout_ms", 1000}}, 120000ms},
        {"git.commit", json::Json::object(), 120000ms},
        {"git.stage", json::Json::object(), 30000ms},
        {"git.status", {{"timeout_ms", 100000}}, 5000ms},
        {"fs.write", json::Json::array(), 5000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
        EXPECT_EQ(component_execution_ceiling(offer(c.tool, c.arguments)), c.ceiling);
    }
}

}  // namespace
}  // namespace quarvel::agent
