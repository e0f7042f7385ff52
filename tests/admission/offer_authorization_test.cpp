/*
 * Sends task offers through authorize_offer and resolve_offer_approval against a component tree
 * written to a temporary directory, and checks which of four outcomes comes back: accepted, held
 * for approval, rejected or error. The command guard or the write fence answers first, depending
 * on the tool; then the component lookup and the kernel's policy decide. The fixture's context
 * holds the write roots, blocked commands and component root, and the kernel's policy is built
 * from the same write roots. The last test calls execute_builtin directly and needs neither
 * context nor kernel.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admission/offer_authorization.hpp"
#include "authorization/agent_kernel.hpp"
#include "authorization/capability_policy.hpp"
#include "command_guard/command_guard.hpp"
#include "quarvel/protocol/json.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "tools/builtin.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using json::Json;
using protocol::TaskOffer;

// The clock given to the fixture's kernels returns this one value on each call, so time read
// through the kernel stands still while an offer is held and then resolved.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// The offers share one idempotency key and carry no deadline, so tests tell them apart by task id,
// tool and arguments. The task id must be text that TaskId::create accepts, because the result is
// dereferenced directly.
TaskOffer offer(std::string tool, Json arguments, std::string task_id = "task-1") {
    return TaskOffer{*TaskId::create(std::move(task_id)), std::move(tool), std::move(arguments),
                     *IdempotencyKey::create("idem-1"), std::nullopt};
}

// "accepted:builtin", "accepted:component", "approval", "rejected:<code>" or "error:<text>".
std::string summary(const OfferAuthorization& verdict) {
    // Tries accepted, approval and rejected in turn and takes whatever is left for an error, so it
    // relies on a verdict holding one of the four. A rejection is reduced to its code; an error
    // has its message shown instead, which lets tests compare the full text.
    if (auto a = verdict.accepted()) return a->task.is_builtin() ? "accepted:builtin" : "accepted:component";
    if (verdict.approval_required()) return "approval";
    if (auto r = verdict.rejected()) return "rejected:" + r->rejection.code;
    return "error:" + verdict.error()->message;
}

// A component root holding "process" (process.exec, process.start) and "filesystem"
// (fs.write scoped by path), plus a write root with one file.
class OfferAuthorizationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resolves symbolic links in the temporary path up front. Later tests compare plan
        // directories and parsed write roots with paths built from base_, and those would differ
        // in spelling if the system's temporary directory were itself a link.
        base_ = fs::canonical(temp_.path());
        components_ = base_ / "components";
        // Neither process action declares a scope argument, so an approval opened for them has no
        // scope to reuse. ResolvingHeldOffers depends on this to get the error for AllowScope.
        install("process", R"({"name":"process","version":"1.0.0","runtime":"process","entrypoint":"run",
            "capabilities":["process.execute"],
            "actions":[{"name":"exec","tool":"process.exec","capability":"process.execute"},
                       {"name":"start","tool":"process.start","capability":"process.execute"}]})");
        install("filesystem", R"({"name":"filesystem","version":"1.0.0","runtime":"process","entrypoint":"run",
            "capabilities":["fs.write"],
            "actions":[{"name":"write","tool":"fs.write","capability":"fs.write","scope_argument":"path"}]})");
        // One directory is a write root and the other is not, and both hold an existing file. The
        // refusal of other/x.txt therefore comes from where the file lies, not from its absence.
        fs::create_directories(base_ / "root");
        fs::create_directories(base_ / "other");
        testing::write_file(base_ / "root" / "a.txt", "a");
        testing::write_file(base_ / "other" / "x.txt", "x");
        context_ = OfferContext{{base_ / "root"}, default_blocked_commands(), components_};
    }

    // Both manifests name "run" as their entrypoint, so a file of that name is created beside
    // component.json. The directory has the same name as the component in its manifest.
    void install(const std::string& name, const std::string& manifest) {
        fs::create_directories(components_ / name);
        testing::write_file(components_ / name / "component.json", manifest);
        testing::write_file(components_ / name / "run", "#!/bin/sh\n");
    }

    // The policy takes its write roots from context_ at the moment of the call. Later changes to
    // context_, or a context made by with_roots, leave a kernel that already exists as it was.
    AgentKernel kernel(SecurityMode mode) const {
        return AgentKernel(build_capability_policy(mode, context_.write_roots), builtin_tool_requirement, [] { return kNow; });
    }

    std::string path(const std::string& relative) const { return (base_ / relative).string(); }

    // The context with its write roots replaced.
    OfferContext with_roots(WriteRoots roots) const {
        // Works on a copy, so the fixture's own context keeps its roots and a test can give the
        // fence other roots than the kernel's policy has.
        OfferContext context = context_;
        context.write_roots = std::move(roots);
        return context;
    }

    // googletest builds a new fixture object for each test, so components installed or context_
    // fields changed by one test do not reach the next.
    testing::TempDir temp_{"quarvel-offers"};
    fs::path base_, components_;
    OfferContext context_;
};

// One kernel serves the whole table although the offers share the task id "task-1". That works
// because no case opens an approval: an open one would turn the next offer with other content into
// a task_conflict.
TEST_F(OfferAuthorizationTest, EachRejectionComesFromItsOwnCase) {
    struct Case {
        std::string tool;
        Json arguments;
        std::string verdict;
    };
    // The guard looks for the program that would run, not for a word in the text. In "FOO=1
    // /usr/bin/SUDO -i" the assignment is skipped, the directory dropped and the case folded,
    // which leaves "sudo". In "ls && nice -n 10 reboot" the second command is checked too, and
    // behind "nice" and its options stands "reboot". In "ls /usr/sbin/reboot" the blocked name is
    // a mere argument, so the offer passes.
    std::vector<Case> cases{
        // command guard: only the three command tools, only a string "command"
        {"ssh.exec", {{"command", "FOO=1 /usr/bin/SUDO -i"}, {"target", "h"}}, "rejected:system_boundary_command_blocked"},
        {"process.exec", {{"command", "ls && nice -n 10 reboot"}}, "rejected:system_boundary_command_blocked"},
        {"process.start", {{"command", "timeout 5 shutdown"}}, "rejected:system_boundary_command_blocked"},
        {"process.exec", {{"command", "nice -n 10 ls"}}, "accepted:component"},
        {"process.exec", {{"command", "ls /usr/sbin/reboot"}}, "accepted:component"},
        {"process.exec", {{"command", 5}}, "accepted:component"},
        {"process.exec", Json::object(), "accepted:component"},
        {"process.exec", Json::array({"sudo"}), "accepted:component"},
        {"ssh.exec", {{"command", "uptime"}, {"target", "h"}}, "rejected:capability_denied"},
        {"process.list", {{"command", "sudo"}}, "rejected:capability_denied"},
        {"agent.echo", {{"command", "sudo"}}, "accepted:builtin"},
        // write fence: only fs.write
        {"fs.write", {{"path", path("root/a.txt")}}, "accepted:component"},
        {"fs.write", {{"path", path("root/a.txt")}, {"command", "sudo"}}, "accepted:component"},
        {"fs.write", {{"path", path("root/new.txt")}}, "rejected:write_root_denied"},
        {"fs.write", {{"path", "root/a.txt"}}, "rejected:write_root_denied"},
        {"fs.write", {{"path", path("other/x.txt")}}, "rejected:write_root_denied"},
        {"fs.write", Json::object(), "rejected:write_root_denied"},
        {"fs.read", {{"path", path("other/x.txt")}}, "rejected:capability_denied"},
        // the kernel's own codes for built-in tools
        {"no.such.tool", Json::object(), "rejected:unsupported_tool"},
        {"Agent.Echo", Json::object(), "rejected:unsupported_tool"},
    };
    // Trusted mode accepts the process and fs.write actions without approval, so an "accepted" row
    // shows that the guards let the offer through, and a refusal there cannot be mistaken for a
    // held offer.
    auto k = kernel(SecurityMode::Trusted);
    for (const auto& c : cases)
        EXPECT_EQ(summary(authorize_offer(k, offer(c.tool, c.arguments), context_)), c.verdict)
            << c.tool << " " << c.arguments.dump();
}

TEST_F(OfferAuthorizationTest, RejectionRecordsNameTheCommandAndAreFinal) {
    auto k = kernel(SecurityMode::Trusted);
    // The record must carry the offer's own task id, hence "t-9" rather than the default. The
    // message shows the normalized name: "A=1 /USR/BIN/Sudo -i" is reported as 'sudo'.
    auto blocked = authorize_offer(k, offer("ssh.exec", {{"command", "A=1 /USR/BIN/Sudo -i"}}, "t-9"), context_);
    ASSERT_TRUE(blocked.rejected());
    const auto& r = blocked.rejected()->rejection;
    EXPECT_EQ(r.task_id.str(), "t-9");
    EXPECT_EQ(r.message, "command 'sudo' is blocked by the local Quarvel system-boundary policy");
    EXPECT_FALSE(r.retryable);
    EXPECT_FALSE(r.retry_after_ms.has_value());

    // The target would lie inside the write root but does not exist. The fence refuses it with the
    // same message as a path outside, so a new file cannot be created through fs.write.
    auto fenced = authorize_offer(k, offer("fs.write", {{"path", path("root/none")}}), context_);
    ASSERT_TRUE(fenced.rejected());
    EXPECT_EQ(fenced.rejected()->rejection.message,
              "filesystem write target is outside configured Quarvel write workspaces");
    EXPECT_FALSE(fenced.rejected()->rejection.retryable);
}

TEST_F(OfferAuthorizationTest, GuardsRunBeforeTheKernelInEveryMode) {
    for (auto mode : {SecurityMode::Trusted, SecurityMode::Guarded, SecurityMode::Locked}) {
        // A new kernel per mode keeps the check for pending approvals below specific to that mode.
        auto k = kernel(mode);
        EXPECT_EQ(summary(authorize_offer(k, offer("process.exec", {{"command", "sudo ls"}}), context_)),
                  "rejected:system_boundary_command_blocked");
        EXPECT_EQ(summary(authorize_offer(k, offer("fs.write", {{"path", path("other/x.txt")}}), context_)),
                  "rejected:write_root_denied");
        // Guarded mode would hold a harmless process.exec for approval. An empty list shows that
        // refused offers did not get that far, so the user is not asked about a request that could
        // not run anyway.
        EXPECT_TRUE(k.pending_approvals().empty());
    }
    // Without write roots even a path that exists is refused by the fence, not the policy.
    auto k = kernel(SecurityMode::Trusted);
    // The kernel's policy still has the fixture's root and accepts this same path in the case
    // table above. Just the context passed here has no roots, so the refusal can come from the
    // fence alone.
    EXPECT_EQ(summary(authorize_offer(k, offer("fs.write", {{"path", path("root/a.txt")}}), with_roots({}))),
              "rejected:write_root_denied");
}

TEST_F(OfferAuthorizationTest, ReplacedBlockListAppliesToOffers) {
    // Entries are trimmed and lowercased, and the blank one after the comma is dropped, so " LS ,"
    // yields the single name "ls".
    context_.blocked_commands = blocked_commands_from(std::string(" LS ,"));
    auto k = kernel(SecurityMode::Trusted);
    auto listed = authorize_offer(k, offer("process.exec", {{"command", "/bin/Ls -la"}}), context_);
    ASSERT_TRUE(listed.rejected());
    EXPECT_EQ(listed.rejected()->rejection.message, "command 'ls' is blocked by the local Quarvel system-boundary policy");
    // The list from the settings replaces the defaults instead of adding to them: "sudo" and
    // "reboot" pass once the list names just "ls".
    EXPECT_EQ(summary(authorize_offer(k, offer("process.exec", {{"command", "sudo reboot"}}), context_)),
              "accepted:component");

    context_.blocked_commands = blocked_commands_from(std::string(""));
    EXPECT_EQ(summary(authorize_offer(k, offer("process.exec", {{"command", "ls; sudo"}}), context_)),
              "accepted:component");
}

TEST_F(OfferAuthorizationTest, ContextIsReadFromTheSettings) {
    // Default settings give no write roots, which makes the fence refuse fs.write. The component
    // root is a relative path that is kept as written, so it depends on the working directory.
    auto defaults = OfferContext::from_settings(Settings{});
    ASSERT_TRUE(defaults) << defaults.error();
    EXPECT_TRUE(defaults->write_roots.empty());
    EXPECT_EQ(defaults->blocked_commands, default_blocked_commands());
    EXPECT_EQ(defaults->component_root.path(), fs::path("components-installed"));

    Settings settings;
    // The second entry reaches the same directory by way of "other/..". Roots are resolved before
    // they are stored, so the two collapse into the one root expected below.
    settings.write_roots = path("root") + ":" + path("other/../root");
    settings.blocked_commands = " Deploy ";
    settings.component_root = components_.string();
    auto context = OfferContext::from_settings(settings);
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->write_roots, WriteRoots{base_ / "root"});
    EXPECT_EQ(context->blocked_commands, std::set<std::string>{"deploy"});
    EXPECT_EQ(context->component_root.path(), components_);

    // The other settings stay as they were in the successful call, so the relative root alone
    // causes the failure. One bad entry yields no context at all rather than a context without
    // that root.
    settings.write_roots = "relative/dir";
    auto refused = OfferContext::from_settings(settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "QUARVEL_VAVU_WRITE_ROOTS must contain only absolute paths");
}

TEST_F(OfferAuthorizationTest, ComponentRouteCarriesThePlan) {
    auto k = kernel(SecurityMode::Trusted);
    // The sender supplies its own _task_key to show that the plan does not take it over: "forged"
    // becomes "task-7", the id of the offer, in the execution's arguments.
    Json arguments{{"command", "make"}, {"_task_key", "forged"}};
    auto verdict = authorize_offer(k, offer("process.exec", arguments, "task-7"), context_);
    ASSERT_TRUE(verdict.accepted());
    const auto* component = verdict.accepted()->task.component();
    ASSERT_NE(component, nullptr);
    // The claimed task keeps the offer as received; the plan's task carries the task key.
    EXPECT_TRUE(json::strict_equal(component->offer.arguments, arguments));
    EXPECT_EQ(component->plan.component_dir, components_ / "process");
    EXPECT_EQ(component->plan.manifest.name, "process");
    const auto& execution = component->plan.execution;
    EXPECT_EQ(execution.component(), "process");
    EXPECT_EQ(execution.action(), "exec");
    EXPECT_EQ(execution.task_id().str(), "task-7");
    EXPECT_TRUE(json::strict_equal(execution.arguments(), Json{{"command", "make"}, {"_task_key", "task-7"}}));
}

TEST_F(OfferAuthorizationTest, NoInstalledComponentIsAnError) {
    // The directory exists and is empty, which separates "nothing installed" from a root that
    // cannot be opened.
    fs::path empty = base_ / "empty";
    fs::create_directories(empty);
    context_.component_root = empty;
    auto k = kernel(SecurityMode::Trusted);
    // agent.echo needs no component, yet it fails here as well: components are looked up before
    // the built-in route is considered, so an empty root stops built-in tools too.
    auto verdict = authorize_offer(k, offer("agent.echo", Json::object()), context_);
    EXPECT_EQ(summary(verdict), "error:no installed components discovered under " + empty.string());
    // The guards still answer first.
    EXPECT_EQ(summary(authorize_offer(k, offer("ssh.exec", {{"command", "su"}}), context_)),
              "rejected:system_boundary_command_blocked");
}

TEST_F(OfferAuthorizationTest, ResolvingHeldOffers) {
    auto k = kernel(SecurityMode::Guarded);
    // The offer is kept in a variable because resolving needs it again with the same content; the
    // approval is bound to the request that opened it.
    auto exec = offer("process.exec", {{"command", "make"}}, "task-a");
    auto held = authorize_offer(k, exec, context_);
    ASSERT_TRUE(held.approval_required());
    // A copy, since the approval is used again after it has been resolved, as the base for an
    // unknown one.
    auto approval = held.approval_required()->approval;
    EXPECT_EQ(approval.approval_id.str(), "approval:1");
    EXPECT_EQ(approval.reason, "component:process requires local approval for process.execute");

    // No reusable scope: the error text, and the approval stays open.
    auto scoped = resolve_offer_approval(k, exec, approval, ApprovalDecision::AllowScope, context_);
    EXPECT_EQ(summary(scoped),
              "error:component authorization failed: this request has no safely reusable scope; use allow_once or deny");
    // The failed AllowScope must not use up the approval, otherwise the AllowOnce that follows
    // would find nothing to resolve.
    EXPECT_EQ(k.pending_approvals().size(), 1u);

    auto once = resolve_offer_approval(k, exec, approval, ApprovalDecision::AllowOnce, context_);
    ASSERT_EQ(summary(once), "accepted:component");
    EXPECT_EQ(once.accepted()->task.offer().task_id.str(), "task-a");
    EXPECT_TRUE(k.pending_approvals().empty());

    // Denied.
    auto start = offer("process.start", {{"command", "make"}}, "task-b");
    auto held_b = authorize_offer(k, start, context_);
    ASSERT_TRUE(held_b.approval_required());
    EXPECT_EQ(summary(resolve_offer_approval(k, start, held_b.approval_required()->approval, ApprovalDecision::Deny, context_)),
              "rejected:approval_denied");

    // An approval the kernel does not know: bound to nothing for a component, not found for
    // a built-in tool.
    auto unknown = approval;
    // Starts from a genuine approval and changes just the id, to a number this kernel has not
    // issued. The other fields would still fit, so the id alone decides.
    unknown.approval_id = *ApprovalId::create("approval:77");
    EXPECT_EQ(summary(resolve_offer_approval(k, exec, unknown, ApprovalDecision::AllowOnce, context_)), "rejected:task_conflict");
    EXPECT_EQ(summary(resolve_offer_approval(k, offer("agent.echo", Json::object()), unknown, ApprovalDecision::AllowOnce, context_)),
              "error:approval was not found");
}

TEST(ExecuteBuiltin, EchoReturnsTheArgumentsUnchanged) {
    // The sample mixes 1 with 1.0, nesting, null and a boolean, so that a lossy copy would show:
    // strict comparison treats the integer and the float as different values.
    Json arguments = json::parse_strict(R"({"text":"hi","n":1,"f":1.0,"nested":{"list":[1,{"a":null}],"t":true}})").value();
    auto result = execute_builtin(offer("agent.echo", arguments));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->is_object());
    EXPECT_EQ(result->size(), 1u);
    EXPECT_TRUE(json::strict_equal(result->at("echo"), arguments));
    // Comparing the serialized text as well catches a change in how a value is written, such as
    // 1.0 coming out as 1.
    EXPECT_EQ(result->dump(), (Json{{"echo", arguments}}.dump()));

    // Tool names are matched whole and with their case, so neither "agent.echo2" nor "Agent.echo"
    // counts as the echo tool. A tool not run here gives an empty result, not an error value.
    for (const char* tool : {"fs.read", "process.exec", "agent.echo2", "Agent.echo"})
        EXPECT_FALSE(execute_builtin(offer(tool, arguments)).has_value()) << tool;
}

}  // namespace
}  // namespace quarvel::agent
