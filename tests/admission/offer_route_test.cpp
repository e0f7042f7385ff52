/*
 * Checks how OfferRouter turns an offer into a component task by matching the offer's tool name
 * against the actions in installed manifests. A router is given a component root, scans it at the
 * first offer and keeps that scan, while the serving component's manifest is read from disk again
 * for each plan. A tool that no component serves gives a successful route without a component;
 * errors are kept for a root or manifest that cannot be read. The fixture writes one component,
 * "files", and tests add to it or damage it between calls.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admission/offer_route.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using json::Json;
using protocol::TaskOffer;

// The deadline of 99 is there to be recognized later: the tests check that it passes unchanged
// into the component task and back into an offer.
TaskOffer offer(std::string tool, Json arguments, std::string task_id = "task-1") {
    return TaskOffer{*TaskId::create(std::move(task_id)), std::move(tool), std::move(arguments),
                     *IdempotencyKey::create("idem-1"), 99};
}

// The "list" action has no "tool" entry, unlike the other two. It exists so that the table below
// can show that an action's own name is not a route.
const char* const files_manifest = R"({"name":"files","version":"1.2.3","runtime":"process",
    "entrypoint":"run","capabilities":["fs.read","process.execute"],
    "actions":[{"name":"list","capability":"fs.read"},{"name":"read","tool":"fs.read","capability":"fs.read","scope_argument":"path"},
               {"name":"exec","tool":"process.exec","capability":"process.execute"}]})";

class OfferRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resolved before use because component_dir is compared with a path built from root_.
        root_ = fs::canonical(temp_.path()) / "components";
        install("files", files_manifest);
    }

    // Also called in the middle of a test, to add a component after a router has done its scan.
    void install(const std::string& name, const std::string& manifest) {
        fs::create_directories(root_ / name);
        testing::write_file(root_ / name / "component.json", manifest);
        testing::write_file(root_ / name / "run", "#!/bin/sh\n");
    }

    testing::TempDir temp_{"quarvel-offer-route"};
    fs::path root_;
};

TEST_F(OfferRouteTest, RoutesByToolAndAddsTheTaskKeyForProcessExec) {
    struct Case {
        std::string tool;
        Json arguments;
        std::string action;  // "" when no component serves the tool
        Json task_arguments;
    };
    // For process.exec the task key is written over whatever the sender put there, so "other"
    // becomes "task-1". Arguments that are an array or plain text have no member to set and pass
    // unchanged. fs.read gets no key, and "FS.read" finds no component because case counts.
    std::vector<Case> cases{
        {"fs.read", {{"path", "/a"}}, "read", {{"path", "/a"}}},
        {"process.exec", {{"command", "ls"}, {"_task_key", "other"}}, "exec", {{"command", "ls"}, {"_task_key", "task-1"}}},
        {"process.exec", {{"command", "ls"}}, "exec", {{"command", "ls"}, {"_task_key", "task-1"}}},
        {"process.exec", Json::array({1, 2}), "exec", Json::array({1, 2})},
        {"process.exec", "text", "exec", "text"},
        {"fs.write", Json::object(), "", {}},
        {"FS.read", Json::object(), "", {}},
        {"list", Json::object(), "", {}},  // an action without a tool route is never offered
    };
    OfferRouter router(root_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments.dump());
        auto route = router.route(offer(c.tool, c.arguments));
        // Checked before looking at the component: an unserved tool must still be a success, so
        // that the caller can go on to other routes instead of reporting a fault.
        ASSERT_TRUE(route.ok()) << route.error();
        const auto* component = route->component();
        if (c.action.empty()) {
            EXPECT_EQ(component, nullptr);
            continue;
        }
        ASSERT_NE(component, nullptr);
        const ComponentTask& t = component->task;
        EXPECT_EQ(t.component, "files");
        EXPECT_EQ(t.action, c.action);
        EXPECT_EQ(t.task_id.str(), "task-1");
        EXPECT_EQ(t.idempotency_key.str(), "idem-1");
        EXPECT_EQ(t.deadline, std::optional<std::uint64_t>(99));
        EXPECT_TRUE(json::strict_equal(t.arguments, c.task_arguments)) << t.arguments.dump();
        EXPECT_EQ(component->component_dir, root_ / "files");
        EXPECT_EQ(component->manifest.name, "files");
    }
}

TEST_F(OfferRouteTest, IntoOfferNamesComponentAndAction) {
    OfferRouter router(root_);
    auto route = router.route(offer("fs.read", {{"path", "/a"}}));
    ASSERT_TRUE(route.ok() && route->component());
    // The task turned back into an offer names its target in the tool field, here
    // "component:files:read", in place of the original "fs.read". The ids, deadline and arguments
    // stay the same.
    TaskOffer back = route->component()->task.into_offer();
    EXPECT_EQ(back.tool, "component:files:read");
    EXPECT_EQ(back.task_id.str(), "task-1");
    EXPECT_EQ(back.idempotency_key.str(), "idem-1");
    EXPECT_EQ(back.deadline_ms, std::optional<std::uint64_t>(99));
    EXPECT_TRUE(json::strict_equal(back.arguments, Json{{"path", "/a"}}));
}

// One router serves one batch: the root is scanned once, at the first offer, and every offer
// is routed against that scan; the manifest of the serving component is read again each time.
TEST_F(OfferRouteTest, TheRootIsScannedOncePerRouterAndThePlanReadAgain) {
    OfferRouter router(root_);
    // This first call triggers the scan, so it has to come before the writer component is
    // installed. Without it the router would scan later and find the new component.
    ASSERT_TRUE(router.route(offer("fs.read", {{"path", "/a"}})).ok());

    // A component installed after the scan serves nothing in this batch; a new router sees it.
    install("writer", R"({"name":"writer","version":"1.0.0","runtime":"process","entrypoint":"run",
        "capabilities":["fs.write"],"actions":[{"name":"write","tool":"fs.write","capability":"fs.write"}]})");
    auto unseen = router.route(offer("fs.write", Json::object()));
    ASSERT_TRUE(unseen.ok()) << unseen.error();
    EXPECT_EQ(unseen->component(), nullptr);
    // A fresh router on the same root finds the writer, which proves that the earlier miss came
    // from the kept scan and not from a bad manifest.
    auto seen = OfferRouter(root_).route(offer("fs.write", Json::object()));
    ASSERT_TRUE(seen.ok()) << seen.error();
    ASSERT_NE(seen->component(), nullptr);
    EXPECT_EQ(seen->component()->task.component, "writer");

    // The manifest that runs is the one on disk now: one that became invalid after the scan
    // fails with the parse message, a removed one with the read message.
    testing::write_file(root_ / "files" / "component.json", R"({"name":"Files"})");
    // The router still knows from its scan that "files" serves fs.read, so it goes to that
    // manifest and fails there instead of answering that no component serves the tool.
    auto broken = router.route(offer("fs.read", {{"path", "/a"}}));
    ASSERT_FALSE(broken.ok());
    // rfind with position 0 can match at the start alone, so this tests for a prefix and leaves
    // the parser's own wording open.
    EXPECT_EQ(broken.error().rfind("parse component manifest: ", 0), 0u) << broken.error();

    fs::remove(root_ / "files" / "component.json");
    auto missing = router.route(offer("fs.read", {{"path", "/a"}}));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "read component manifest: No such file or directory (os error 2)");
}

TEST_F(OfferRouteTest, ScanErrorsPassThroughForEveryOffer) {
    // The directory does not exist, so the scan itself fails. The second offer must get the same
    // kind of error; a failed scan that was remembered as an empty one would wrongly report "no
    // component".
    OfferRouter router(root_ / "nowhere");
    for (const char* tool : {"fs.read", "agent.echo"}) {
        SCOPED_TRACE(tool);
        auto route = router.route(offer(tool, Json::object()));
        ASSERT_FALSE(route.ok());
        EXPECT_EQ(route.error().rfind("canonicalize component root ", 0), 0u) << route.error();
    }
}

}  // namespace
}  // namespace quarvel::agent
