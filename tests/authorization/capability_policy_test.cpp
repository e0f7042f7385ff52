/*
 * Checks what a capability policy answers when asked whether a principal may use a capability.
 * Policies come from build_capability_policy or are filled by hand, and mode_for_principal is then
 * asked with a principal, a capability and an optional scope. Expected answers are written with
 * the short constants A, R and D. A table covers the built policies in three security modes, while
 * shorter tests cover scope grants, replaced entries, principal ordering and fixed names. No
 * policy outlives its test, so the tests can run in any order.
 */
#include "authorization/capability_policy.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quarvel::agent {
namespace {

Capability cap(const char* name) { return must(Capability::create(name), "test capability"); }

constexpr auto A = CapabilityMode::Allow;
constexpr auto R = CapabilityMode::RequireApproval;
constexpr auto D = CapabilityMode::Deny;

TEST(CapabilityPolicy, BuiltMatrixForEveryModePrincipalAndCapability) {
    // One row pairs a principal and a capability with the answer expected in each security mode.
    // For fs.write the flag decides the outcome: with a root the row reads A, R, D, without one it
    // is D even in Trusted.
    struct Case {
        const char* principal;  // nullptr: the agent
        const char* capability;
        bool write_roots;
        CapabilityMode trusted, guarded, locked;
    };
    const std::vector<Case> cases = {
        {nullptr, "agent.echo", false, A, A, A},
        {"filesystem", "fs.read", false, A, A, A},
        {"filesystem", "fs.write", true, A, R, D},
        {"filesystem", "fs.write", false, D, D, D},
        {"browser", "browser.inspect", false, A, A, A},
        {"browser", "browser.act", false, A, R, D},
        {"desktop", "desktop.inspect", false, A, R, D},
        {"desktop", "desktop.act", false, A, R, D},
        {"process", "process.execute", false, A, R, D},
        {"process", "process.manage", false, A, A, D},
        {"git", "git.read", false, A, R, D},
        {"git", "git.write", false, A, R, D},
        {"ssh", "remote.ssh", false, A, R, D},
        // Pairs outside the table are denied in every mode.
        {nullptr, "fs.read", true, D, D, D},
        {nullptr, "process.execute", true, D, D, D},
        {"unknown-component", "fs.read", true, D, D, D},
        {"git", "remote.ssh", true, D, D, D},
        {"filesystem", "agent.echo", true, D, D, D},
    };
    for (const auto& c : cases) {
        // Only the presence of a root matters to the rows; no expectation depends on the path.
        const WriteRoots roots = c.write_roots ? WriteRoots{"/tmp"} : WriteRoots{};
        const auto principal =
            c.principal ? AuthorizationPrincipal::component(c.principal) : AuthorizationPrincipal::agent();
        const std::pair<SecurityMode, CapabilityMode> expected[] = {
            {SecurityMode::Trusted, c.trusted}, {SecurityMode::Guarded, c.guarded}, {SecurityMode::Locked, c.locked}};
        for (const auto& [mode, want] : expected) {
            const auto policy = build_capability_policy(mode, roots);
            // No scope is passed, so no scope grant can play a part. EXPECT lets the remaining
            // rows run after a mismatch, and the message names the row that failed.
            EXPECT_EQ(policy.mode_for_principal(principal, cap(c.capability), std::nullopt), want)
                << (c.principal ? c.principal : "Agent") << " " << c.capability << " in "
                << security_mode_display_name(mode) << " roots=" << c.write_roots;
        }
    }
}

TEST(CapabilityPolicy, ScopeGrantAllowsOnlyThatScope) {
    auto policy = build_capability_policy(SecurityMode::Guarded, {});
    const auto git = AuthorizationPrincipal::component("git");
    // Guarded gives git.write R, as the table above shows, so the A for /repo/s can only come from
    // this grant. Another scope, or none, stays at R.
    policy.grant_scope(git, cap("git.write"), "/repo/s");

    EXPECT_EQ(policy.mode_for_principal(git, cap("git.write"), std::string("/repo/s")), A);
    EXPECT_EQ(policy.mode_for_principal(git, cap("git.write"), std::string("/repo/t")), R);
    EXPECT_EQ(policy.mode_for_principal(git, cap("git.write"), std::nullopt), R);
    // The grant is bound to its principal and capability.
    EXPECT_EQ(policy.mode_for_principal(git, cap("git.read"), std::string("/repo/s")), R);
    // ssh has no entry for git.write, so the answer is D rather than R, and the grant made to git
    // on the same scope does not change it.
    EXPECT_EQ(policy.mode_for_principal(AuthorizationPrincipal::component("ssh"), cap("git.write"),
                                        std::string("/repo/s")),
              D);
}

TEST(CapabilityPolicy, SetModeReplacesEarlierMode) {
    CapabilityPolicy policy;
    policy.set_mode(cap("agent.echo"), D);
    policy.set_mode(cap("agent.echo"), R);
    policy.set_mode_for("git", cap("git.read"), A);
    policy.set_mode_for("git", cap("git.read"), D);
    EXPECT_EQ(policy.mode_for_principal(AuthorizationPrincipal::agent(), cap("agent.echo"), std::nullopt), R);
    EXPECT_EQ(policy.mode_for_principal(AuthorizationPrincipal::component("git"), cap("git.read"), std::nullopt), D);
    // Four calls leave two entries, because a second call for the same key replaces the first.
    EXPECT_EQ(policy.modes().size(), 2u);
}

TEST(CapabilityPolicy, PrincipalsOrderAgentFirstThenComponentsBytewise) {
    const auto agent = AuthorizationPrincipal::agent();
    // An empty id still makes a component: it must sort after the agent and differ from it.
    const auto empty_id = AuthorizationPrincipal::component("");
    const auto a = AuthorizationPrincipal::component("a");
    const auto b = AuthorizationPrincipal::component("b");
    const auto high = AuthorizationPrincipal::component("\xc3\xa9");
    EXPECT_LT(agent, empty_id);
    EXPECT_LT(agent, a);
    EXPECT_LT(a, b);
    // The first byte, 0xC3, is 195 unsigned and sorts after 'b' at 98. As a signed char it would
    // be -61 and sort before it.
    EXPECT_LT(b, high);  // bytes, not signed chars
    EXPECT_EQ(agent, AuthorizationPrincipal::agent());
    EXPECT_NE(agent, empty_id);
    EXPECT_EQ(agent.label(), "agent-tool");
    EXPECT_EQ(a.label(), "component:a");
}

TEST(CapabilityPolicy, ModeNamesAndValues) {
    // The numbers are pinned along with the names, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(CapabilityMode::Allow), 0);
    EXPECT_EQ(static_cast<int>(CapabilityMode::RequireApproval), 1);
    EXPECT_EQ(static_cast<int>(CapabilityMode::Deny), 2);
    EXPECT_EQ(security_mode_display_name(SecurityMode::Trusted), "Trusted");
    EXPECT_EQ(security_mode_display_name(SecurityMode::Guarded), "Guarded");
    EXPECT_EQ(security_mode_display_name(SecurityMode::Locked), "Locked");
}

}  // namespace
}  // namespace quarvel::agent
