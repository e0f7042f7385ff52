/*
 * Exercises the kernel that admits a task, rejects it or holds it behind a numbered approval,
 * depending on principal, capability and scope. A request enters through submit,
 * submit_requirement or submit_component; a held one stays in pending_approvals until resolve or
 * resolve_component ends it, or a later submission replaces it after it has lapsed. Time is passed
 * into these calls as an argument, so the tests reach expiry by adding to T0 rather than by
 * waiting. Allowing a scope also leaves a grant behind that admits later requests of the same
 * principal.
 */
#include "authorization/agent_kernel.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace quarvel::agent {
namespace {

using json::Json;
using protocol::TaskOffer;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t T0 = 1'700'000'000'000;

Capability cap(const char* name) { return must(Capability::create(name), "test capability"); }
ApprovalId approval_id(const std::string& text) { return must(ApprovalId::create(text), "test approval id"); }

// The task, tool, key and deadline all belong to the content that a pending approval is compared
// with, so repeating a request means repeating the key and deadline too.
TaskOffer offer(const char* task, const char* tool, Json arguments, const char* key = "key-1",
                std::optional<std::uint64_t> deadline = std::nullopt) {
    return TaskOffer{must(TaskId::create(task), "task"), tool, std::move(arguments),
                     must(IdempotencyKey::create(key), "key"), deadline};
}

// A small built-in tool table standing in for the real one.
std::optional<ToolRequirement> tools(std::string_view tool) {
    // Each entry gives the capability a tool needs and the name of the argument that holds its
    // scope, if it has one. process.list has none, which makes it the request without a reusable
    // scope in the tests below. git.status needs a capability that the policy here denies to the
    // agent.
    if (tool == "agent.echo") return ToolRequirement{cap("agent.echo"), std::nullopt};
    if (tool == "fs.write") return ToolRequirement{cap("fs.write"), "path"};
    if (tool == "process.list") return ToolRequirement{cap("process.execute"), std::nullopt};
    if (tool == "git.status") return ToolRequirement{cap("git.read"), "project"};
    return std::nullopt;
}

// The agent principal needs approval for fs.write and process.execute, as a guarded device
// would for acting capabilities.
CapabilityPolicy guarded_agent_policy() {
    auto policy = build_capability_policy(SecurityMode::Guarded, {"/tmp"});
    // Set explicitly so that the approval tests rest on these two modes and not on what Guarded
    // mode gives the agent by default.
    policy.set_mode(cap("fs.write"), CapabilityMode::RequireApproval);
    policy.set_mode(cap("process.execute"), CapabilityMode::RequireApproval);
    return policy;
}

// The clock stands still at T0, but submit and resolve work with the time they are handed. The
// number parameter lets a test start the approval numbering elsewhere, for instance at its upper
// limit.
AgentKernel kernel(std::uint64_t first_number = 1) {
    return AgentKernel(guarded_agent_policy(), tools, [] { return T0; }, first_number);
}

// Returns a reference into the admission. Callers that keep the reference hold the admission in a
// variable; callers that pass a temporary copy what they need within the same statement.
const protocol::ApprovalRequested& approval_of(const TaskAdmission& admission) {
    EXPECT_TRUE(admission.is_approval_required());
    return admission.approval_required().approval;
}

// Checks the whole record, including that a rejection asks for no retry. It returns void because
// ASSERT_TRUE leaves the function with a plain return.
void expect_rejected(const TaskAdmission& admission, const char* task, const char* code, const char* message) {
    ASSERT_TRUE(admission.is_rejected());
    const auto& r = admission.rejected().rejection;
    EXPECT_EQ(r.task_id.str(), task);
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.message, message);
    EXPECT_FALSE(r.retryable);
    EXPECT_FALSE(r.retry_after_ms.has_value());
}

const Json kWrite = Json{{"path", "/tmp/a"}, {"content", "x"}};

TEST(AgentKernel, OpensApprovalWithFirstNumberReasonAndTimes) {
    auto k = kernel();
    EXPECT_EQ(k.now(), T0);  // the injected clock is what callers read
    const auto admission = k.submit(offer("t1", "fs.write", kWrite), T0);
    // Bound by reference, which works because the admission is a named variable that lives to the
    // end of the test.
    const auto& a = approval_of(admission);
    EXPECT_EQ(a.approval_id.str(), "approval:1");
    EXPECT_EQ(a.task_id.str(), "t1");
    EXPECT_EQ(a.capability.str(), "fs.write");
    EXPECT_EQ(a.scope, std::optional<std::string>("/tmp/a"));
    EXPECT_EQ(a.reason, "agent-tool requires local approval for fs.write");
    EXPECT_EQ(a.created_at_ms, T0);
    // The default lifetime is 300000 ms, or five minutes, counted from the time passed to submit
    // and not from the kernel's clock.
    EXPECT_EQ(a.expires_at_ms, T0 + 300000);
    EXPECT_EQ(k.pending_approvals().size(), 1u);
    // The counter names the number to be used next, so after "approval:1" it reads 2.
    EXPECT_EQ(k.next_approval_number(), 2u);

    // Here the caller names principal and capability itself, so the tool table is not asked.
    // Numbering is shared between agent and component requests, hence "approval:2".
    const auto component = k.submit_requirement(offer("t2", "component:git:commit", Json::object()),
                                                AuthorizationPrincipal::component("git"), cap("git.write"),
                                                std::nullopt, T0 + 5);
    EXPECT_EQ(approval_of(component).approval_id.str(), "approval:2");
    EXPECT_EQ(approval_of(component).reason, "component:git requires local approval for git.write");
    EXPECT_FALSE(approval_of(component).scope.has_value());
}

TEST(AgentKernel, SubmitTakesScopeOnlyFromNonEmptyStringArgument) {
    struct Case {
        Json arguments;
        std::optional<std::string> scope;
    };
    // With fs.write the table names "path" as the scope argument. A missing or unusable value does
    // not reject the request at this entry point; it merely opens an approval without a scope.
    const std::vector<Case> cases = {
        {Json{{"path", "/w/f"}}, "/w/f"},
        {Json{{"path", ""}}, std::nullopt},
        {Json{{"path", 7}}, std::nullopt},
        {Json{{"other", "/w/f"}}, std::nullopt},
        {Json::array({"/w/f"}), std::nullopt},
        {Json("/w/f"), std::nullopt},
    };
    auto k = kernel();
    int n = 0;
    for (const auto& c : cases) {
        // A task id of its own for each case, because the approvals stay open in one kernel and a
        // repeated id with other arguments would be a conflict.
        const std::string task = "scope-" + std::to_string(n++);
        const auto admission = k.submit(offer(task.c_str(), "fs.write", c.arguments), T0);
        EXPECT_EQ(approval_of(admission).scope, c.scope) << c.arguments.dump();
    }
}

TEST(AgentKernel, SameContentReturnsTheSameApprovalWithoutANewNumber) {
    auto k = kernel();
    const auto first = k.submit(offer("t1", "fs.write", kWrite, "key-1", 900), T0);
    // The same members in another order count as the same content. The time is T0 + 299999, the
    // last millisecond in which the approval is open.
    const auto again = k.submit(offer("t1", "fs.write", Json{{"content", "x"}, {"path", "/tmp/a"}}, "key-1", 900),
                                T0 + 299999);
    EXPECT_EQ(approval_of(again).approval_id, approval_of(first).approval_id);
    // The original times come back, so sending a request again does not extend its approval.
    EXPECT_EQ(approval_of(again).created_at_ms, T0);
    EXPECT_EQ(approval_of(again).expires_at_ms, T0 + 300000);
    EXPECT_EQ(k.next_approval_number(), 2u);
    EXPECT_EQ(k.pending_approvals().size(), 1u);
}

TEST(AgentKernel, DifferentContentForAnOpenTaskIsAConflictAndKeepsTheApproval) {
    // "n" is the float 1.0 so that one case can send the integer 1 and show that the comparison is
    // by type as well as by value.
    const Json args = Json{{"path", "/tmp/a"}, {"content", "x"}, {"n", 1.0}};
    struct Case {
        const char* what;
        TaskOffer offer;
        AuthorizationPrincipal principal;
        const char* capability;
        std::optional<std::string> scope;
    };
    const auto agent = AuthorizationPrincipal::agent();
    // Each case departs from the base request in one respect, so a conflict can be put down to
    // that part. Losing one of these comparisons would let a changed request ride on an approval
    // given for another.
    const std::vector<Case> cases = {
        {"arguments", offer("t1", "fs.write", Json{{"path", "/tmp/a"}, {"content", "y"}, {"n", 1.0}}, "key-1", 900),
         agent, "fs.write", "/tmp/a"},
        {"integer versus float", offer("t1", "fs.write", Json{{"path", "/tmp/a"}, {"content", "x"}, {"n", 1}}, "key-1",
                                       900),
         agent, "fs.write", "/tmp/a"},
        {"idempotency key", offer("t1", "fs.write", args, "key-2", 900), agent, "fs.write", "/tmp/a"},
        {"tool", offer("t1", "fs.write2", args, "key-1", 900), agent, "fs.write", "/tmp/a"},
        {"deadline absent", offer("t1", "fs.write", args, "key-1"), agent, "fs.write", "/tmp/a"},
        {"deadline value", offer("t1", "fs.write", args, "key-1", 901), agent, "fs.write", "/tmp/a"},
        {"principal", offer("t1", "fs.write", args, "key-1", 900), AuthorizationPrincipal::component("filesystem"),
         "fs.write", "/tmp/a"},
        {"capability", offer("t1", "fs.write", args, "key-1", 900), agent, "process.execute", "/tmp/a"},
        {"scope", offer("t1", "fs.write", args, "key-1", 900), agent, "fs.write", "/tmp/b"},
        {"scope absent", offer("t1", "fs.write", args, "key-1", 900), agent, "fs.write", std::nullopt},
    };
    auto k = kernel();
    const auto base = offer("t1", "fs.write", args, "key-1", 900);
    // Uses submit_requirement so that principal, capability and scope can be varied freely.
    // Through submit, "fs.write2" would be refused as unknown before its content was compared.
    const auto opened =
        k.submit_requirement(base, agent, cap("fs.write"), std::string("/tmp/a"), T0);
    ASSERT_TRUE(opened.is_approval_required());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Submitted at T0 + 1, while the approval is open. After expiry, different content would
        // open a new approval instead of a conflict.
        expect_rejected(k.submit_requirement(c.offer, c.principal, cap(c.capability), c.scope, T0 + 1), "t1",
                        "task_conflict", "task id is already awaiting approval for different request content");
    }
    // A conflict neither adds an approval nor replaces the open one, so the original request can
    // still be repeated and gets "approval:1" again.
    EXPECT_EQ(k.pending_approvals().size(), 1u);
    const auto again = k.submit_requirement(base, agent, cap("fs.write"), std::string("/tmp/a"), T0 + 2);
    EXPECT_EQ(approval_of(again).approval_id.str(), "approval:1");
}

TEST(AgentKernel, LapsedApprovalIsReplacedByANewNumber) {
    auto k = kernel();
    ASSERT_EQ(approval_of(k.submit(offer("t1", "fs.write", kWrite), T0)).approval_id.str(), "approval:1");
    // Exactly at the expiry time the approval has lapsed, even for other content.
    const auto renewed = k.submit(offer("t1", "fs.write", Json{{"path", "/tmp/b"}}), T0 + 300000);
    EXPECT_EQ(approval_of(renewed).approval_id.str(), "approval:2");
    EXPECT_EQ(approval_of(renewed).scope, std::optional<std::string>("/tmp/b"));
    ASSERT_EQ(k.pending_approvals().size(), 1u);
    EXPECT_EQ(k.pending_approvals().begin()->first.str(), "approval:2");
    // The replaced approval is gone altogether. Answering it late gives ApprovalNotFound and
    // cannot admit the new request for /tmp/b, which the user has not seen under that id.
    EXPECT_EQ(k.resolve(approval_id("approval:1"), ApprovalDecision::AllowOnce, T0 + 300001).error(),
              AuthorizationError::ApprovalNotFound);
}

TEST(AgentKernel, ResolveAppliesTheDecision) {
    struct Case {
        const char* what;
        ApprovalDecision decision;
        std::uint64_t at;
        const char* code;  // nullptr: admitted
        const char* message;
    };
    // The limit is exclusive: at T0 + 299999 an allow still admits, at T0 + 300000 it is already
    // too late. An expired allow is a rejection of the task, not an error of the call.
    const std::vector<Case> cases = {
        {"allow once", ApprovalDecision::AllowOnce, T0 + 299999, nullptr, nullptr},
        {"allow scope", ApprovalDecision::AllowScope, T0 + 1, nullptr, nullptr},
        {"deny", ApprovalDecision::Deny, T0 + 1, "approval_denied", "local user denied the requested capability"},
        {"allow at expiry", ApprovalDecision::AllowOnce, T0 + 300000, "approval_expired",
         "local approval expired before it was resolved"},
        {"allow one ms after expiry", ApprovalDecision::AllowOnce, T0 + 300001, "approval_expired",
         "local approval expired before it was resolved"},
        {"allow scope after expiry", ApprovalDecision::AllowScope, T0 + 400000, "approval_expired",
         "local approval expired before it was resolved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new kernel for each case, so that the grant left by "allow scope" cannot admit the
        // same write in the next case without an approval.
        auto k = kernel();
        const auto id = approval_of(k.submit(offer("t1", "fs.write", kWrite), T0)).approval_id;
        auto resolved = k.resolve(id, c.decision, c.at);
        ASSERT_TRUE(resolved.ok());
        if (c.code) {
            expect_rejected(*resolved, "t1", c.code, c.message);
        } else {
            ASSERT_TRUE(resolved->is_admitted());
            EXPECT_EQ(resolved->admitted().task_id.str(), "t1");
        }
        // Admitted, denied or expired, the approval is used up. A second answer with the same id
        // finds nothing, so one approval cannot admit a task twice.
        EXPECT_TRUE(k.pending_approvals().empty());
        EXPECT_EQ(k.resolve(id, c.decision, c.at).error(), AuthorizationError::ApprovalNotFound);
    }
}

TEST(AgentKernel, AllowScopeWithoutScopeLeavesTheApprovalOpen) {
    auto k = kernel();
    // process.list has no scope argument in the table, so its approval carries no scope that could
    // be granted for later requests.
    const auto id = approval_of(k.submit(offer("t1", "process.list", Json::object()), T0)).approval_id;
    auto scoped = k.resolve(id, ApprovalDecision::AllowScope, T0 + 1);
    ASSERT_FALSE(scoped.ok());
    EXPECT_EQ(scoped.error(), AuthorizationError::NoReusableScope);
    EXPECT_EQ(authorization_error_text(scoped.error()),
              "this request has no safely reusable scope; use allow_once or deny");
    // The refused decision leaves the approval in place, so the user can still choose one of the
    // two answers the message offers.
    EXPECT_EQ(k.pending_approvals().size(), 1u);
    auto once = k.resolve(id, ApprovalDecision::AllowOnce, T0 + 2);
    ASSERT_TRUE(once.ok());
    EXPECT_TRUE(once->is_admitted());

    // Expiry is checked before the scope: a lapsed scope-less approval is an expiry, not an error.
    const auto lapsed = approval_of(k.submit(offer("t2", "process.list", Json::object()), T0)).approval_id;
    // The same decision that was an error above is a normal result here, because the approval has
    // lapsed at T0 + 300000. It is also removed this time.
    auto late = k.resolve(lapsed, ApprovalDecision::AllowScope, T0 + 300000);
    ASSERT_TRUE(late.ok());
    expect_rejected(*late, "t2", "approval_expired", "local approval expired before it was resolved");
    EXPECT_TRUE(k.pending_approvals().empty());
}

TEST(AgentKernel, GrantedScopeAdmitsLaterRequestsForThatScopeOnly) {
    auto k = kernel();
    const auto id = approval_of(k.submit(offer("t1", "fs.write", Json{{"path", "/w/s"}}), T0)).approval_id;
    // AllowScope does two things: it admits t1 and it stores a grant for this principal,
    // capability and scope.
    ASSERT_TRUE(k.resolve(id, ApprovalDecision::AllowScope, T0 + 1)->is_admitted());

    // The content differs from the approved request, yet it is admitted, because a grant looks at
    // the scope and not at the rest of the arguments.
    auto same_scope = k.submit(offer("t2", "fs.write", Json{{"path", "/w/s"}, {"content", "other"}}), T0 + 2);
    ASSERT_TRUE(same_scope.is_admitted());
    EXPECT_EQ(same_scope.admitted().task_id.str(), "t2");
    // A path outside the grant needs its own approval. It gets number 2, so admitting t2 through
    // the grant used up no number.
    EXPECT_EQ(approval_of(k.submit(offer("t3", "fs.write", Json{{"path", "/w/t"}}), T0 + 3)).approval_id.str(),
              "approval:2");
    // Without a path the request has no scope, and a grant for "/w/s" does not stretch to cover
    // it.
    EXPECT_TRUE(k.submit(offer("t4", "fs.write", Json::object()), T0 + 4).is_approval_required());
    // The grant belongs to the agent principal only.
    EXPECT_TRUE(k.submit_requirement(offer("t5", "x", Json::object()), AuthorizationPrincipal::component("filesystem"),
                                     cap("fs.write"), std::string("/w/s"), T0 + 5)
                    .is_approval_required());
}

TEST(AgentKernel, ExpirySaturatesAtTheLargestTime) {
    struct Case {
        std::uint64_t now;
        std::uint64_t expires;
    };
    // At kMax - 300000 the sum is exactly kMax. One millisecond later it would wrap around to 0
    // and the approval would be born expired; saturating keeps it at kMax.
    const std::vector<Case> cases = {
        {0, 300000},
        {kMax - 300000, kMax},
        {kMax - 299999, kMax},
        {kMax - 1, kMax},
        {kMax, kMax},
    };
    for (const auto& c : cases) {
        // A new kernel each time, since t1 is submitted again and would otherwise meet the
        // approval left by the previous case.
        auto k = kernel();
        const auto admission = k.submit(offer("t1", "fs.write", kWrite), c.now);
        const auto& a = approval_of(admission);
        EXPECT_EQ(a.created_at_ms, c.now);
        EXPECT_EQ(a.expires_at_ms, c.expires) << c.now;
    }
    // Near the limit the approval still resolves; only now == the maximum counts as lapsed.
    auto k = kernel();
    // Expiry saturates at kMax, so at kMax - 1 there is still one millisecond left and the
    // approval can be used.
    const auto id = approval_of(k.submit(offer("t1", "fs.write", kWrite), kMax - 1)).approval_id;
    EXPECT_TRUE(k.resolve(id, ApprovalDecision::AllowOnce, kMax - 1)->is_admitted());
}

TEST(AgentKernel, ApprovalLifetimeIsAConstructorSetting) {
    EXPECT_EQ(kernel().approval_lifetime_ms(), 300000u);
    // The last two arguments are the first approval number and the lifetime in milliseconds, here
    // 1 and 20.
    AgentKernel k(guarded_agent_policy(), tools, [] { return T0; }, 1, 20);
    // Copied by value because the admission is a temporary and the id is needed again further
    // down.
    const auto a = approval_of(k.submit(offer("t1", "fs.write", kWrite), T0));
    EXPECT_EQ(a.expires_at_ms, T0 + 20);
    // Saturates as the default lifetime does.
    AgentKernel late(guarded_agent_policy(), tools, [] { return T0; }, 1, 20);
    EXPECT_EQ(approval_of(late.submit(offer("t1", "fs.write", kWrite), kMax - 5)).expires_at_ms, kMax);
    // Lapsed at exactly its expiry.
    auto expired = k.resolve(a.approval_id, ApprovalDecision::AllowOnce, T0 + 20);
    // The call succeeds and the expiry is found inside it, as a rejection. With a lifetime of 20,
    // T0 + 20 is already too late.
    ASSERT_TRUE(expired.ok());
    ASSERT_TRUE(expired->is_rejected());
    EXPECT_EQ(expired->rejected().rejection.code, "approval_expired");
}

TEST(AgentKernel, ApprovalsAreWalkedInTextOrderOfTheirIds) {
    // Starts at 9 so that the next number has one digit more, the point where text order and
    // number order part.
    auto k = kernel(9);
    ASSERT_EQ(approval_of(k.submit(offer("t9", "fs.write", kWrite), T0)).approval_id.str(), "approval:9");
    ASSERT_EQ(approval_of(k.submit(offer("t10", "fs.write", kWrite), T0)).approval_id.str(), "approval:10");
    std::vector<std::string> order;
    for (const auto& [id, pending] : k.pending_approvals()) order.push_back(id.str());
    // Compared as text, "approval:10" comes before "approval:9" because '1' sorts before '9'. Code
    // that walks this map must not read its order as the order of opening.
    EXPECT_EQ(order, (std::vector<std::string>{"approval:10", "approval:9"}));
}

TEST(AgentKernel, NumberingSaturatesWithoutReusingAnOpenApprovalId) {
    auto k = kernel(kMax);
    // Taking the id by value keeps it valid after the approval is resolved, for the comparison at
    // the end.
    const auto first = approval_of(k.submit(offer("t1", "fs.write", kWrite), T0)).approval_id;
    EXPECT_EQ(first.str(), "approval:18446744073709551615");
    // The counter stays at its maximum after handing that number out. Wrapping to 0 would start
    // the numbering over and could hit ids still in use.
    EXPECT_EQ(k.next_approval_number(), kMax);
    // The only id left is still open: a second task is refused rather than taking it over.
    expect_rejected(k.submit(offer("t2", "fs.write", kWrite), T0), "t2", "capability_denied",
                    "required capability is not authorized for this principal on this device");
    ASSERT_EQ(k.pending_approvals().size(), 1u);
    // The entry still belongs to t1. Had t2 taken over the id, a user answering the prompt for t1
    // would have allowed t2.
    EXPECT_EQ(k.pending_approvals().begin()->second.offer.task_id.str(), "t1");
    ASSERT_TRUE(k.resolve(first, ApprovalDecision::Deny, T0).ok());
    // Once the first approval is resolved its id is free, so the last number can be issued again
    // and t2 can be held after all.
    EXPECT_EQ(approval_of(k.submit(offer("t2", "fs.write", kWrite), T0)).approval_id, first);
}

TEST(AgentKernel, SubmitRejections) {
    // One kernel can serve these cases because none of them leaves an approval open, which the
    // last line confirms.
    auto k = kernel();
    expect_rejected(k.submit(offer("t1", "nope.tool", Json::object()), T0), "t1", "unsupported_tool",
                    "tool is not implemented by the Quarvel 3 Agent");
    expect_rejected(k.submit(offer("t2", "git.status", Json{{"project", "/p"}}), T0), "t2", "capability_denied",
                    "required capability is not authorized for this principal on this device");
    // The policy allows agent.echo outright, so it is admitted at once, without an approval.
    EXPECT_TRUE(k.submit(offer("t3", "agent.echo", Json{{"a", 1}}), T0).is_admitted());
    // A kernel without a tool table still works but knows no tools, so even agent.echo is refused
    // as unsupported instead of a null function being called.
    auto without_table = AgentKernel(guarded_agent_policy(), nullptr, [] { return T0; });
    expect_rejected(without_table.submit(offer("t4", "agent.echo", Json::object()), T0), "t4", "unsupported_tool",
                    "tool is not implemented by the Quarvel 3 Agent");
    EXPECT_TRUE(k.pending_approvals().empty());
}

// A request that would be held for approval as it stands: valid manifest, matching component
// names, a declared action and a capability that needs consent. The action takes its scope from
// the "project" argument, so the caller has to supply one.
ComponentActionRequest component_request(Json arguments, const char* task = "c1") {
    return ComponentActionRequest{true,
                            "git",
                            "git",
                            "commit",
                            ComponentActionRequirement{"git.write", std::string("project")},
                            offer(task, "component:git:commit", std::move(arguments))};
}

TEST(AgentKernel, ComponentActionRequestRejections) {
    struct Case {
        const char* what;
        std::function<void(ComponentActionRequest&)> change;
        const char* code;
        const char* message;
    };
    // Each case breaks one thing in an otherwise acceptable request. Unlike submit, a component
    // action that declares a scope argument is rejected when that argument is missing or unusable,
    // rather than held without a scope. A capability of 129 characters is too long to be valid and
    // is blamed on the manifest.
    const std::vector<Case> cases = {
        {"invalid manifest", [](ComponentActionRequest& r) { r.manifest_valid = false; }, "invalid_component_manifest",
         "component manifest failed runtime validation"},
        {"other component", [](ComponentActionRequest& r) { r.component = "ssh"; }, "component_mismatch",
         "task target does not match the component manifest"},
        {"undeclared action", [](ComponentActionRequest& r) { r.declared_action.reset(); },
         "unsupported_component_action", "component action is not declared by the manifest"},
        {"scope missing", [](ComponentActionRequest& r) { r.offer.arguments.erase("project"); },
         "invalid_component_scope", "component action requires a non-empty string scope argument"},
        {"scope not text", [](ComponentActionRequest& r) { r.offer.arguments["project"] = 5; }, "invalid_component_scope",
         "component action requires a non-empty string scope argument"},
        {"scope empty", [](ComponentActionRequest& r) { r.offer.arguments["project"] = ""; }, "invalid_component_scope",
         "component action requires a non-empty string scope argument"},
        {"arguments not an object", [](ComponentActionRequest& r) { r.offer.arguments = Json::array({"/p"}); },
         "invalid_component_scope", "component action requires a non-empty string scope argument"},
        {"capability invalid", [](ComponentActionRequest& r) { r.declared_action->capability = std::string(129, 'a'); },
         "invalid_component_manifest", "component action capability is invalid"},
        {"capability empty", [](ComponentActionRequest& r) { r.declared_action->capability = ""; },
         "invalid_component_manifest", "component action capability is invalid"},
        {"capability denied", [](ComponentActionRequest& r) { r.declared_action->capability = "git.push"; },
         "capability_denied", "required capability is not authorized for this principal on this device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto k = kernel();
        auto request = component_request(Json{{"project", "/p"}});
        // The change is made before both calls, so submitting and resolving see the same broken
        // request.
        c.change(request);
        // Resolving runs the same checks on the request and gives the same codes, with one
        // exception. For a denied capability the request itself is well formed, and since nothing
        // was opened under "approval:1", the answer is task_conflict.
        expect_rejected(k.submit_component(request, T0), "c1", c.code, c.message);
        expect_rejected(k.resolve_component(request, approval_id("approval:1"), ApprovalDecision::AllowOnce, T0)
                            .value(),
                        "c1", std::string(c.code) == "capability_denied" ? "task_conflict" : c.code,
                        std::string(c.code) == "capability_denied"
                            ? "component approval is bound to different request content"
                            : c.message);
        // Neither a refused submission nor a refused answer may leave something for the user to
        // decide.
        EXPECT_TRUE(k.pending_approvals().empty());
    }
}

TEST(AgentKernel, ComponentApprovalLifeCycle) {
    auto k = kernel();
    // "message" is not part of the scope but belongs to the content, which the foreign requests
    // below use to differ in one field while keeping the same project.
    const auto request = component_request(Json{{"project", "/p"}, {"message", "m"}});
    const auto opened = k.submit_component(request, T0);
    const auto id = approval_of(opened).approval_id;
    EXPECT_EQ(approval_of(opened).reason, "component:git requires local approval for git.write");
    EXPECT_EQ(approval_of(opened).scope, std::optional<std::string>("/p"));

    // Unknown id or other content: the approval is not this request's.
    const std::vector<std::pair<const char*, ComponentActionRequest>> foreign = {
        {"other arguments", component_request(Json{{"project", "/p"}, {"message", "n"}})},
        {"other scope", component_request(Json{{"project", "/q"}, {"message", "m"}})},
        {"other task", component_request(Json{{"project", "/p"}, {"message", "m"}}, "c2")},
    };
    for (const auto& [what, other] : foreign) {
        SCOPED_TRACE(what);
        // The rejection carries the id of the request that was sent, "c2" in the last case, and
        // not the id of the task that owns the approval.
        expect_rejected(k.resolve_component(other, id, ApprovalDecision::AllowOnce, T0 + 1).value(),
                        other.offer.task_id.str().c_str(), "task_conflict",
                        "component approval is bound to different request content");
    }
    expect_rejected(k.resolve_component(request, approval_id("approval:7"), ApprovalDecision::AllowOnce, T0 + 1)
                        .value(),
                    "c1", "task_conflict", "component approval is bound to different request content");
    // Attempts with foreign content do not use up the approval, so a wrong request cannot block
    // the right one.
    EXPECT_EQ(k.pending_approvals().size(), 1u);

    auto resolved = k.resolve_component(request, id, ApprovalDecision::AllowScope, T0 + 2);
    ASSERT_TRUE(resolved.ok());
    EXPECT_TRUE(resolved->is_admitted());
    // Task c3 has another id and no message, but the same project "/p". The grant stored by
    // AllowScope just above admits it without a new approval.
    EXPECT_TRUE(k.submit_component(component_request(Json{{"project", "/p"}}, "c3"), T0 + 3).is_admitted());
}

TEST(AgentKernel, ComponentResolveErrorsPassThrough) {
    auto k = kernel();
    auto request = component_request(Json::object());
    // With no scope argument declared, empty arguments are acceptable and the approval opens
    // without a scope, which is what makes AllowScope fail below.
    request.declared_action->scope_argument.reset();
    const auto id = approval_of(k.submit_component(request, T0)).approval_id;
    auto scoped = k.resolve_component(request, id, ApprovalDecision::AllowScope, T0 + 1);
    ASSERT_FALSE(scoped.ok());
    EXPECT_EQ(scoped.error(), AuthorizationError::NoReusableScope);
    // The error above left the approval open, so the same id can be answered again. Expiry then
    // comes back as a rejection inside a successful result, whereas the missing scope was an error
    // of the call.
    auto expired = k.resolve_component(request, id, ApprovalDecision::AllowOnce, T0 + 300000);
    ASSERT_TRUE(expired.ok());
    expect_rejected(*expired, "c1", "approval_expired", "local approval expired before it was resolved");
}

TEST(ApprovalDecision, TextsRoundTrip) {
    // Goes through the decisions in both directions, so text written for one of them is read back
    // as the same one.
    for (auto d : {ApprovalDecision::AllowOnce, ApprovalDecision::AllowScope, ApprovalDecision::Deny})
        EXPECT_EQ(parse_approval_decision(approval_decision_text(d)), d);
    EXPECT_EQ(approval_decision_text(ApprovalDecision::AllowScope), "allow_scope");
    // Parsing is exact about case. Unknown text gives no decision at all, so a misspelled answer
    // cannot turn into an allow or a deny.
    EXPECT_FALSE(parse_approval_decision("Allow_Once").has_value());
    EXPECT_FALSE(parse_approval_decision("").has_value());
    EXPECT_EQ(authorization_error_text(AuthorizationError::ApprovalNotFound), "approval was not found");
}

}  // namespace
}  // namespace quarvel::agent
