#include "scheduler/resource_domain.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quarvel::agent {

void PrintTo(const ResourceDomain& domain, std::ostream* out) { *out << describe(domain); }

namespace {

using protocol::Json;
using protocol::TaskOffer;

TaskOffer offer(std::string tool, Json arguments = Json::object()) {
    return TaskOffer{must(TaskId::create("task-1"), "task"), std::move(tool), std::move(arguments),
                     must(IdempotencyKey::create("idem-1"), "key"), std::nullopt};
}

struct DomainCase {
    std::string tool;
    Json arguments;
    ResourceDomain expected;
};

void expect_domains(const std::vector<DomainCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments.dump());
        EXPECT_EQ(resource_domain(offer(c.tool, c.arguments)), c.expected);
    }
}

TEST(ResourceDomain, EachToolGroupGetsItsDomain) {
    Json none = Json::object();
    std::vector<DomainCase> cases;
    for (auto tool : {"fs.list", "fs.read", "git.status", "git.diff", "agent.echo", "process.list", "process.logs",
                      "process.wait"})
        cases.push_back({tool, none, ResourceDomain::read_only()});
    for (auto tool : {"ssh.exec", "ssh.check", "process.exec", "process.start", "process.stop"})
        cases.push_back({tool, none, ResourceDomain::process()});
    for (auto tool : {"browser.act", "browser.status", "browser.targets", "browser.snapshot"})
        cases.push_back({tool, none, ResourceDomain::browser()});
    cases.push_back({"fs.write", Json{{"path", "/srv/app"}, {"project", "/other"}}, ResourceDomain::workspace("/srv/app")});
    for (auto tool : {"git.stage", "git.commit", "git.push"})
        cases.push_back({tool, Json{{"project", "/srv/app"}, {"path", "/other"}}, ResourceDomain::workspace("/srv/app")});
    for (auto tool : {"browser.type", "browser.click", "browser.upload", "browser.navigate", "browser.download"})
        cases.push_back({tool, Json{{"session_id", "s-1"}}, ResourceDomain::session("s-1")});
    // Unclassified tools, near misses of listed names included.
    for (auto tool : {"process.input", "fs.delete", "desktop.click", "FS.READ", "fs.read ", "", "browser"})
        cases.push_back({tool, Json{{"path", "/srv/app"}}, ResourceDomain::exclusive()});
    expect_domains(cases);
}

TEST(ResourceDomain, KeyedToolsWithoutAUsableKeyAreExclusive) {
    std::vector<DomainCase> cases;
    for (const Json& bad : {Json(nullptr), Json(""), Json(7), Json(true), Json::array({"/a"}), Json{{"p", "/a"}}}) {
        cases.push_back({"fs.write", Json{{"path", bad}}, ResourceDomain::exclusive()});
        cases.push_back({"git.commit", Json{{"project", bad}}, ResourceDomain::exclusive()});
        cases.push_back({"browser.click", Json{{"session_id", bad}}, ResourceDomain::exclusive()});
    }
    // Missing key, or the key only under another tool's argument name.
    cases.push_back({"fs.write", Json{{"project", "/a"}}, ResourceDomain::exclusive()});
    cases.push_back({"git.push", Json{{"path", "/a"}}, ResourceDomain::exclusive()});
    cases.push_back({"browser.type", Json::object(), ResourceDomain::exclusive()});
    // Arguments that are not an object at all.
    cases.push_back({"fs.write", Json(nullptr), ResourceDomain::exclusive()});
    cases.push_back({"git.stage", Json::array({"project", "/a"}), ResourceDomain::exclusive()});
    expect_domains(cases);
}

TEST(ResourceDomain, KeysAreRawTextSoOnlyIdenticalTextsShareALock) {
    auto write = resource_domain(offer("fs.write", Json{{"path", "/srv/app"}}));
    EXPECT_EQ(write, resource_domain(offer("git.commit", Json{{"project", "/srv/app"}})));
    for (auto other : {"/srv/app/", "/srv//app", "/srv/./app", " /srv/app", "/SRV/app"}) {
        SCOPED_TRACE(other);
        EXPECT_NE(write, resource_domain(offer("git.commit", Json{{"project", other}})));
    }
    // A session key never equals a workspace key of the same text.
    EXPECT_NE(resource_domain(offer("browser.click", Json{{"session_id", "/srv/app"}})), write);
}

TEST(ResourceDomain, WorkspaceArgumentIsTheNonEmptyPathText) {
    EXPECT_EQ(workspace_argument(offer("fs.write", Json{{"path", "/srv/a b"}})), "/srv/a b");
    EXPECT_EQ(workspace_argument(offer("fs.read", Json{{"path", "relative/x"}})), "relative/x");
    EXPECT_FALSE(workspace_argument(offer("fs.write", Json{{"path", ""}})).has_value());
    EXPECT_FALSE(workspace_argument(offer("fs.write", Json{{"path", 1}})).has_value());
    EXPECT_FALSE(workspace_argument(offer("fs.write", Json{{"project", "/a"}})).has_value());
    EXPECT_FALSE(workspace_argument(offer("fs.write", Json("x"))).has_value());
}

}  // namespace
}  // namespace quarvel::agent
