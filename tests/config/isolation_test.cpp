/*
 * Checks the rules on namespace, state directory, local bind address and gateway that the Vavu
 * agent has to meet, and the order in which they apply. The first test hands the four values
 * straight to vavu_isolation::validate. The second goes through environment variables,
 * Settings::from_environment and ensure_vavu_agent_isolation, which adds a check that the state
 * directory is set at all. One message is returned for each failure, so a case that breaks several
 * rules also shows which rule comes first.
 */
#include <string>

#include <gtest/gtest.h>

#include "config/isolation.hpp"
#include "quarvel/testing/env_guard.hpp"

namespace quarvel::agent {
namespace {

using testing::EnvGuard;

// These four values pass together. Each case below starts from them, so a failure can be traced to
// what the case changes.
constexpr const char* ok_namespace = "quarvel-next-staging";
constexpr const char* ok_state = "/var/lib/quarvel-next/agent";
// This is also the default of local_auth_bind in Settings, which is why the last block of the
// second test passes with the variable unset.
constexpr const char* ok_bind = "127.0.0.1:28789";
constexpr const char* ok_gateway = "https://vavu.quarvel.example/";

// The messages are compared whole, so a change of wording has to be made here too. The last two
// both concern the gateway: uri_message is for text that cannot be read as an absolute URI,
// origin_message for a URI that names something other than the expected origin.
constexpr const char* namespace_message = "Vavu Agent namespace missing or mismatched";
constexpr const char* state_message = "Vavu Agent state must be an absolute path under a quarvel-next directory";
constexpr const char* bind_message = "Vavu Agent local OAuth bind must be exclusively 127.0.0.1:28789";
constexpr const char* origin_message = "Vavu Agent Gateway must be the dedicated HTTPS Vavu origin";
constexpr const char* uri_message = "Vavu Agent Gateway URI is invalid";

TEST(VavuIsolation, AppliesEachRuleInOrder) {
    // A member that a row leaves out takes the default given here, so a row states only what it
    // changes. Designated initializers must follow the order of declaration, so moving a member
    // means reordering the rows.
    struct Case {
        const char* name;
        // Judged by the server it names, not by its spelling: upper case, an explicit :443, an
        // empty port, an empty user name and %2e for a dot all pass. A path other than a single
        // slash, a fragment, a password or a query, even an empty one after a bare question mark,
        // does not.
        std::string gateway = ok_gateway;
        // Compared exactly: a different letter case or one trailing space is a mismatch.
        std::string agent_namespace = ok_namespace;
        // Matched by whole path components, not as a substring: /quarvel-next passes, while
        // /var/lib/quarvel-next-agent does not. A dot component is accepted, but a parent
        // component is refused even when quarvel-next comes before it.
        std::string state = ok_state;
        // Compared as exact text, so a trailing space fails just as another port does.
        std::string bind = ok_bind;
        std::string expected = {};  // "" means success
    };
    // Some rows break a later rule as well, to pin the order. The state that only starts with
    // quarvel-next comes with a bad bind and must still give state_message; the bind on all
    // interfaces comes with the gateway "x" and must still give bind_message.
    const std::vector<Case> cases = {
        {.name = "all valid"},
        {.name = "gateway without path", .gateway = "https://vavu.quarvel.example"},
        {.name = "explicit default port", .gateway = "https://vavu.quarvel.example:443/"},
        {.name = "upper-case scheme and host", .gateway = "HTTPS://Vavu.Quarvel.Example/"},
        {.name = "state directly named quarvel-next", .state = "/quarvel-next"},
        {.name = "state under quarvel-next with dot", .state = "/srv/./quarvel-next/a"},
        // Every rule fails at once: the namespace comes first.
        {.name = "everything wrong", .gateway = "ftp://x", .agent_namespace = "", .state = "rel",
         .bind = "0.0.0.0:1", .expected = namespace_message},
        {.name = "namespace differs in case", .agent_namespace = "Quarvel-Next-Staging",
         .expected = namespace_message},
        {.name = "namespace with space", .agent_namespace = "quarvel-next-staging ", .expected = namespace_message},
        {.name = "state component only starts with quarvel-next", .state = "/var/lib/quarvel-next-agent",
         .bind = "bad", .expected = state_message},
        {.name = "state with parent component", .state = "/var/lib/quarvel-next/../x", .expected = state_message},
        {.name = "state relative", .state = "var/lib/quarvel-next", .expected = state_message},
        {.name = "state empty", .state = "", .expected = state_message},
        {.name = "state without quarvel-next", .state = "/var/lib/quarvel-vavu/agent", .expected = state_message},
        {.name = "bind on all interfaces", .gateway = "x", .bind = "0.0.0.0:28789", .expected = bind_message},
        {.name = "bind other port", .bind = "127.0.0.1:28790", .expected = bind_message},
        {.name = "bind with space", .bind = "127.0.0.1:28789 ", .expected = bind_message},
        {.name = "gateway not a URI", .gateway = "not a url", .expected = uri_message},
        {.name = "gateway relative", .gateway = "/v3", .expected = uri_message},
        {.name = "gateway other port", .gateway = "https://vavu.quarvel.example:8443/", .expected = origin_message},
        {.name = "gateway with path", .gateway = "https://vavu.quarvel.example/v3", .expected = origin_message},
        {.name = "gateway with query", .gateway = "https://vavu.quarvel.example/?a=1", .expected = origin_message},
        {.name = "gateway with empty query", .gateway = "https://vavu.quarvel.example/?", .expected = origin_message},
        {.name = "gateway with fragment", .gateway = "https://vavu.quarvel.example/#f", .expected = origin_message},
        {.name = "gateway with user", .gateway = "https://u@vavu.quarvel.example/", .expected = origin_message},
        {.name = "gateway with password", .gateway = "https://:p@vavu.quarvel.example/", .expected = origin_message},
        {.name = "gateway over http", .gateway = "http://vavu.quarvel.example/", .expected = origin_message},
        {.name = "gateway other host", .gateway = "https://evil.example/", .expected = origin_message},
        {.name = "gateway host suffix", .gateway = "https://vavu.quarvel.example.evil/", .expected = origin_message},
        {.name = "gateway as IP", .gateway = "https://127.0.0.1/", .expected = origin_message},
        {.name = "gateway as IPv6", .gateway = "https://[::1]/", .expected = origin_message},
        {.name = "upper-case host", .gateway = "https://VAVU.QUARVEL.EXAMPLE"},
        // The HTTP client decodes the host as well, so both name the same server.
        {.name = "percent-encoded host", .gateway = "https://vavu%2equarvel.example/"},
        {.name = "empty port", .gateway = "https://vavu.quarvel.example:/"},
        {.name = "empty user name", .gateway = "https://@vavu.quarvel.example/"},
        {.name = "host with trailing dot", .gateway = "https://vavu.quarvel.example./", .expected = origin_message},
        {.name = "host with encoded NUL", .gateway = "https://vavu.quarvel.example%00/", .expected = origin_message},
        {.name = "dot path", .gateway = "https://vavu.quarvel.example/.", .expected = origin_message},
        {.name = "double slash path", .gateway = "https://vavu.quarvel.example//", .expected = origin_message},
        {.name = "other host before a fragment", .gateway = "https://evil.example#@vavu.quarvel.example/",
         .expected = origin_message},
        {.name = "backslash before the host", .gateway = "https://evil.example\\@vavu.quarvel.example/",
         .expected = uri_message},
        {.name = "leading space", .gateway = " https://vavu.quarvel.example/", .expected = uri_message},
        {.name = "no authority", .gateway = "https:vavu.quarvel.example", .expected = origin_message},
    };
    for (const auto& c : cases) {
        // The gateway is passed first although it is checked last. All four arguments are strings
        // here, so a swapped pair would still compile.
        auto result = vavu_isolation::validate(c.gateway, c.agent_namespace, c.state, c.bind);
        if (c.expected.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
        } else {
            // ASSERT rather than EXPECT, because error() on the next line may be read only from a
            // failed result.
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.expected) << c.name;
        }
    }
}

TEST(VavuIsolation, EnvironmentCheckRequiresAnExplicitStateDirectoryFirst) {
    {
        EnvGuard env;
        // The namespace, the bind and the gateway are wrong here too. Getting the message about
        // the state directory shows that this check runs before the other rules.
        env.unset("QUARVEL_VAVU_AGENT_STATE_DIR").unset("QUARVEL_VAVU_AGENT_NAMESPACE");
        env.set("QUARVEL_VAVU_LOCAL_AUTH_BIND", "0.0.0.0:1");
        auto result = ensure_vavu_agent_isolation("ftp://nowhere", Settings::from_environment());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Vavu Agent requires an explicitly configured independent state directory");
    }
    {
        // Set but empty passes the first test and then fails the state rule, after the namespace.
        EnvGuard env{{"QUARVEL_VAVU_AGENT_STATE_DIR", ""}};
        env.unset("QUARVEL_VAVU_AGENT_NAMESPACE");
        auto result = ensure_vavu_agent_isolation(ok_gateway, Settings::from_environment());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), namespace_message);
        // With the namespace now right, the same empty state directory gets as far as the state
        // rule. The settings are read again for the second call, since the earlier ones were built
        // before this change.
        env.set("QUARVEL_VAVU_AGENT_NAMESPACE", ok_namespace);
        result = ensure_vavu_agent_isolation(ok_gateway, Settings::from_environment());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), state_message);
    }
    {
        EnvGuard env{{"QUARVEL_VAVU_AGENT_STATE_DIR", ok_state}, {"QUARVEL_VAVU_AGENT_NAMESPACE", ok_namespace}};
        env.unset("QUARVEL_VAVU_LOCAL_AUTH_BIND");
        EXPECT_TRUE(ensure_vavu_agent_isolation(ok_gateway, Settings::from_environment()));
        env.set("QUARVEL_VAVU_LOCAL_AUTH_BIND", "[::1]:28789");
        auto result = ensure_vavu_agent_isolation(ok_gateway, Settings::from_environment());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), bind_message);
    }
}

}  // namespace
}  // namespace quarvel::agent
