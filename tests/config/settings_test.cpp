/*
 * Checks how environment variables become settings and how those settings become the values in
 * use. Settings::from_environment does the reading: it parses numbers and the adaptive switch, and
 * otherwise keeps text as given. Functions such as resolve_hard_limit, security_mode,
 * write_fence_enabled and effective_hostname then apply ranges, letter case and fallbacks to the
 * result. The tests change the real environment through EnvGuard, so the variable has to be set or
 * unset before from_environment is called.
 */
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/env.hpp"
#include "config/security_mode.hpp"
#include "config/settings.hpp"
#include "quarvel/testing/env_guard.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// The tests on defaults and on raw bytes go through this whole list. Variables such as HOSTNAME or
// JOURNAL_STREAM may well be set where the tests run, so one that from_environment reads but this
// list lacks could leak into the expected defaults.
const std::vector<std::string> every_variable = {
    "QUARVEL_VAVU_AGENT_STATE_DIR", "QUARVEL_VAVU_AGENT_NAMESPACE",     "QUARVEL_VAVU_LOCAL_AUTH_BIND",
    "QUARVEL_VAVU_SECURITY_MODE",   "QUARVEL_VAVU_COMPONENT_ROOT",      "QUARVEL_VAVU_MAX_INFLIGHT",
    "QUARVEL_VAVU_PROCESS_CONCURRENCY", "QUARVEL_VAVU_ADAPTIVE_CAPACITY", "QUARVEL_VAVU_WRITE_ROOTS",
    "QUARVEL_VAVU_BLOCKED_COMMANDS", "HOSTNAME", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID",
    "QUARVEL_VAVU_WRITE_FENCE", "JOURNAL_STREAM",
};

TEST(SettingsFromEnvironment, UnsetVariablesGiveTheDefaults) {
    EnvGuard env;
    for (const auto& name : every_variable) env.unset(name);
    const auto s = Settings::from_environment();
    EXPECT_FALSE(s.state_dir);
    EXPECT_EQ(s.agent_namespace, "");
    EXPECT_EQ(s.local_auth_bind, "127.0.0.1:28789");
    EXPECT_EQ(s.security_mode, "trusted");
    EXPECT_FALSE(s.component_root);
    EXPECT_FALSE(s.max_inflight);
    EXPECT_FALSE(s.process_concurrency);
    EXPECT_TRUE(s.adaptive_capacity);
    EXPECT_FALSE(s.write_roots);
    EXPECT_FALSE(s.blocked_commands);
    EXPECT_FALSE(s.hostname);
    EXPECT_FALSE(s.notify_socket);
    EXPECT_FALSE(s.watchdog_usec);
    EXPECT_FALSE(s.watchdog_pid);
    EXPECT_FALSE(s.write_fence);
    EXPECT_FALSE(s.journal_stream);
    // Both fallback paths are relative, so they depend on the working directory of the process.
    EXPECT_EQ(agent_state_dir(s), std::filesystem::path("state/quarvel-next-agent"));
    EXPECT_EQ(component_root(s), std::filesystem::path("components-installed"));
}

TEST(SettingsFromEnvironment, TextIsUtf8OrUnsetPathsAreRawBytesNothingIsTrimmed) {
    // The byte 0xff cannot occur anywhere in UTF-8, so one is enough to spoil a whole value.
    const std::string bad = "\xff";  // not UTF-8
    {
        SCOPED_TRACE("every value holds a byte that is not UTF-8");
        EnvGuard env;
        // All variables get the same text, so any difference between the fields below comes from
        // how each one is read and not from its input.
        for (const auto& name : every_variable) env.set(name, "/x/quarvel-next/" + bad);
        const auto s = Settings::from_environment();
        // OS strings keep their bytes.
        EXPECT_EQ(s.state_dir, "/x/quarvel-next/" + bad);
        EXPECT_EQ(s.component_root, "/x/quarvel-next/" + bad);
        EXPECT_EQ(s.notify_socket, "/x/quarvel-next/" + bad);
        // Text values count as unset.
        EXPECT_EQ(s.agent_namespace, "");
        EXPECT_EQ(s.local_auth_bind, "127.0.0.1:28789");
        EXPECT_EQ(s.security_mode, "trusted");
        EXPECT_FALSE(s.max_inflight);
        EXPECT_FALSE(s.process_concurrency);
        EXPECT_TRUE(s.adaptive_capacity);
        EXPECT_FALSE(s.write_roots);
        EXPECT_FALSE(s.blocked_commands);
        EXPECT_FALSE(s.hostname);
        EXPECT_FALSE(s.watchdog_usec);
        EXPECT_FALSE(s.watchdog_pid);
        EXPECT_FALSE(s.journal_stream);
    }
    {
        SCOPED_TRACE("valid values are kept as given");
        // Blanks, signs and odd letter case are there on purpose. Only the numbers and the
        // adaptive switch are interpreted at this stage: "+8" becomes 8 and " Off " becomes false.
        // " GUARDED" is stored untouched, although security_mode would refuse it later because of
        // the blank.
        EnvGuard env{{"QUARVEL_VAVU_AGENT_STATE_DIR", " /s "},
                     {"QUARVEL_VAVU_AGENT_NAMESPACE", " ns "},
                     {"QUARVEL_VAVU_LOCAL_AUTH_BIND", "[::1]:1"},
                     {"QUARVEL_VAVU_SECURITY_MODE", " GUARDED"},
                     {"QUARVEL_VAVU_COMPONENT_ROOT", ""},
                     {"QUARVEL_VAVU_MAX_INFLIGHT", "+8"},
                     {"QUARVEL_VAVU_PROCESS_CONCURRENCY", "3"},
                     {"QUARVEL_VAVU_ADAPTIVE_CAPACITY", " Off "},
                     {"QUARVEL_VAVU_WRITE_ROOTS", "/a:/b"},
                     {"QUARVEL_VAVU_BLOCKED_COMMANDS", ""},
                     {"HOSTNAME", " box \n"},
                     {"NOTIFY_SOCKET", "@notify"},
                     {"WATCHDOG_USEC", " 30000000"},
                     {"WATCHDOG_PID", "-1"},
                     {"JOURNAL_STREAM", " 8:1234"}};
        const auto s = Settings::from_environment();
        EXPECT_EQ(s.state_dir, " /s ");
        EXPECT_EQ(s.agent_namespace, " ns ");
        EXPECT_EQ(s.local_auth_bind, "[::1]:1");
        EXPECT_EQ(s.security_mode, " GUARDED");
        EXPECT_EQ(s.component_root, "");  // an empty value counts as set
        // The default directory stands in only for an unset variable, so an empty one gives an
        // empty path and not components-installed.
        EXPECT_EQ(component_root(s), std::filesystem::path(""));
        EXPECT_EQ(s.max_inflight, 8u);
        EXPECT_EQ(s.process_concurrency, 3u);
        EXPECT_FALSE(s.adaptive_capacity);
        EXPECT_EQ(s.write_roots, "/a:/b");
        EXPECT_EQ(s.blocked_commands, "");
        EXPECT_EQ(s.hostname, " box \n");
        EXPECT_EQ(s.notify_socket, "@notify");
        // The watchdog values are still text at this point, so a leading blank or a minus sign
        // comes through unchanged.
        EXPECT_EQ(s.watchdog_usec, " 30000000");
        EXPECT_EQ(s.watchdog_pid, "-1");
        EXPECT_EQ(s.journal_stream, " 8:1234");
    }
}

TEST(UnsignedDecimalRule, AcceptsOnlyAnOptionalPlusAndDigitsThatFit) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> expected;
    };
    // The largest accepted number is 2^64 - 1; one more gives nothing instead of wrapping round to
    // 0. Leading zeros do not mean octal, so "007" is 7. The whole text has to match: "8a" is not
    // read as 8, nor "0x10" as 0.
    const std::vector<Case> cases = {
        {"8", 8},
        {"+8", 8},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // overflow
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++8", std::nullopt},
        {"-8", std::nullopt},
        {" 8", std::nullopt},
        {"8 ", std::nullopt},
        {"8a", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_unsigned_decimal(c.text), c.expected) << "'" << c.text << "'";
    // The second argument is the largest value allowed, and it is itself accepted: 65535 passes
    // and 65536 does not.
    EXPECT_EQ(parse_unsigned_decimal("65535", 65535), 65535u);
    EXPECT_EQ(parse_unsigned_decimal("65536", 65535), std::nullopt);
}

TEST(CapacitySettings, MaxInflightIsParsedThenClampedToOneThroughSixtyFour) {
    // It lies inside 1 to 64 and equals no other expected result, so a fallback to it cannot be
    // mistaken for clamping.
    constexpr std::uint64_t recommended = 12;
    struct Case {
        std::optional<std::string> value;  // nothing: unset
        std::uint64_t hard_limit;
    };
    // "0" is a valid number and is raised to 1, while "-8" does not parse at all and so gives the
    // recommended 12, just as an unset variable does.
    const std::vector<Case> cases = {
        {std::nullopt, recommended}, {"0", 1},        {"1000", 64},       {"+8", 8},
        {" 8", recommended},         {"-8", recommended}, {"\xff", recommended},  // not UTF-8: unset
    };
    for (const auto& c : cases) {
        EnvGuard env;
        // The unset case needs an explicit unset, because the variable may be present in the
        // environment the tests were started with.
        if (c.value) env.set("QUARVEL_VAVU_MAX_INFLIGHT", *c.value);
        else env.unset("QUARVEL_VAVU_MAX_INFLIGHT");
        EXPECT_EQ(resolve_hard_limit(Settings::from_environment().max_inflight, recommended), c.hard_limit)
            << c.value.value_or("<unset>");
    }
    // The recommended value is clamped as well: 100 comes down to 64, and 0 goes up to 1.
    EXPECT_EQ(resolve_hard_limit(std::nullopt, 100), 64u);
    EXPECT_EQ(resolve_hard_limit(std::nullopt, 0), 1u);
}

TEST(CapacitySettings, ProcessConcurrencyIsClampedToTheHardLimit) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t expected;
    };
    // The call below passes 3 as the fallback and 8 as the hard limit. So "0" is raised to 1, "5"
    // stays, "9" and "1000" come down to 8, and an unset or unreadable value gives 3.
    const std::vector<Case> cases = {{std::nullopt, 3}, {"0", 1}, {"5", 5}, {"9", 8}, {"1000", 8}, {"x", 3}};
    for (const auto& c : cases) {
        EnvGuard env;
        if (c.value) env.set("QUARVEL_VAVU_PROCESS_CONCURRENCY", *c.value);
        else env.unset("QUARVEL_VAVU_PROCESS_CONCURRENCY");
        EXPECT_EQ(resolve_process_concurrency(Settings::from_environment().process_concurrency, 3, 8), c.expected)
            << c.value.value_or("<unset>");
    }
}

TEST(CapacitySettings, AdaptiveCapacityFollowsTheBooleanRule) {
    struct Case {
        std::optional<std::string> value;
        bool expected;
    };
    // The value is trimmed and its case ignored before it is compared with 0, off, no and false.
    // Other text leaves the setting on, so "off!" counts as true, and so do an empty and a blank
    // value.
    const std::vector<Case> cases = {
        {std::nullopt, true}, {"", true},       {"  ", true},     {"yes", true},  {"1", true},
        {"0", false},         {" Off ", false}, {"NO", false},    {"false", false}, {"off!", true},
        {"\tfalse\n", false},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        if (c.value) env.set("QUARVEL_VAVU_ADAPTIVE_CAPACITY", *c.value);
        else env.unset("QUARVEL_VAVU_ADAPTIVE_CAPACITY");
        EXPECT_EQ(Settings::from_environment().adaptive_capacity, c.expected)
            << "'" << c.value.value_or("<unset>") << "'";
    }
}

TEST(SecurityModeSetting, LowerCasesWithoutTrimming) {
    struct Case {
        std::optional<std::string> value;
        // Nothing here means that the case must fail, and only then is error compared.
        std::optional<SecurityMode> mode;
        std::string error;
    };
    // The message quotes the value after lower-casing, so "Open" is reported as open. For "
    // guarded" the text has two blanks in a row: one belongs to the message, the other to the
    // value.
    const std::vector<Case> cases = {
        {std::nullopt, SecurityMode::Trusted, ""},
        {"GUARDED", SecurityMode::Guarded, ""},
        {"Locked", SecurityMode::Locked, ""},
        {" guarded", std::nullopt, "invalid security mode  guarded; expected trusted, guarded, or locked"},
        {"Open", std::nullopt, "invalid security mode open; expected trusted, guarded, or locked"},
        {"\xff", SecurityMode::Trusted, ""},  // not UTF-8 counts as unset
    };
    for (const auto& c : cases) {
        EnvGuard env;
        if (c.value) env.set("QUARVEL_VAVU_SECURITY_MODE", *c.value);
        else env.unset("QUARVEL_VAVU_SECURITY_MODE");
        auto mode = security_mode(Settings::from_environment());
        if (c.mode) {
            ASSERT_TRUE(mode) << mode.error();
            EXPECT_EQ(*mode, *c.mode);
        } else {
            ASSERT_FALSE(mode);
            EXPECT_EQ(mode.error(), c.error);
        }
    }
}

TEST(LocalAuthBind, DefaultsToTheLoopbackConsoleAddress) {
    EnvGuard env;
    env.unset("QUARVEL_VAVU_LOCAL_AUTH_BIND");
    EXPECT_EQ(Settings::from_environment().local_auth_bind, "127.0.0.1:28789");
    // The default belongs to the struct itself, so settings built without the environment have the
    // same address.
    EXPECT_EQ(Settings{}.local_auth_bind, "127.0.0.1:28789");
    env.set("QUARVEL_VAVU_LOCAL_AUTH_BIND", " 0.0.0.0:1 ");
    // Reading does not check the address: another interface and surrounding blanks are kept as
    // they are, and it is the isolation rules that refuse them.
    EXPECT_EQ(Settings::from_environment().local_auth_bind, " 0.0.0.0:1 ");
}

TEST(EffectiveHostname, PrefersTrimmedHostnameThenTheHostnameFile) {
    TempDir dir;
    auto file = dir / "hostname";
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> file;  // nothing: the file does not exist
        std::string expected;
    };
    // A HOSTNAME that is blank after trimming counts as missing, and the file is tried next. If
    // the file is absent, blank or not UTF-8, the result is unknown-host.
    const std::vector<Case> cases = {
        {" box-1 \n", "from-file\n", "box-1"},
        {" \t ", "  from-file\n", "from-file"},
        {std::nullopt, "from-file", "from-file"},
        {"", " \n", "unknown-host"},
        {std::nullopt, std::nullopt, "unknown-host"},
        {std::nullopt, "bad-\xff\n", "unknown-host"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        if (c.env) env.set("HOSTNAME", *c.env);
        else env.unset("HOSTNAME");
        // The cases share one path, so without this a case that has no file would read the one
        // left by the case before. Removing a file that does not exist is not an error.
        std::filesystem::remove(file);
        if (c.file) testing::write_file(file, *c.file);
        EXPECT_EQ(effective_hostname(Settings::from_environment(), file), c.expected) << c.env.value_or("<unset>");
    }
    // No file is passed here, so the default one applies. HOSTNAME is set to keep the result
    // independent of the machine.
    EnvGuard env{{"HOSTNAME", "named"}};
    EXPECT_EQ(effective_hostname(Settings::from_environment()), "named");
}

TEST(WriteFenceSetting, OnOrOffAnythingElseIsRefused) {
    struct Case {
        std::optional<std::string> value;
        // Nothing means that the value must be refused; otherwise this is the expected state of
        // the fence.
        std::optional<bool> on;
        std::string error;
    };
    // Letter case is ignored but blanks are not, so "ON" works and " on" is refused. Unset means
    // off, yet a variable that is set but empty is an error. This is stricter than the adaptive
    // switch, where unknown text simply counts as on. The quotes in the message make an empty
    // value or a blank visible.
    const std::vector<Case> cases = {
        {std::nullopt, false, ""},
        {"on", true, ""},
        {"ON", true, ""},
        {"off", false, ""},
        {"", std::nullopt, "invalid QUARVEL_VAVU_WRITE_FENCE \"\"; expected on or off"},
        {"yes", std::nullopt, "invalid QUARVEL_VAVU_WRITE_FENCE \"yes\"; expected on or off"},
        {" on", std::nullopt, "invalid QUARVEL_VAVU_WRITE_FENCE \" on\"; expected on or off"},
        {"\xff", false, ""},  // not UTF-8 counts as unset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EnvGuard env;
        if (c.value) env.set("QUARVEL_VAVU_WRITE_FENCE", *c.value);
        else env.unset("QUARVEL_VAVU_WRITE_FENCE");
        auto on = write_fence_enabled(Settings::from_environment());
        if (c.on) {
            // The test stops here on a failed result, because the next line dereferences it.
            ASSERT_TRUE(on) << on.error();
            EXPECT_EQ(*on, *c.on);
        } else {
            ASSERT_FALSE(on);
            EXPECT_EQ(on.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace quarvel::agent
