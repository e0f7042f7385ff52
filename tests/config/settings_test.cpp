#include <cstdint>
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

TEST(UnsignedDecimalRule, AcceptsOnlyAnOptionalPlusAndDigitsThatFit) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> expected;
    };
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
    EXPECT_EQ(parse_unsigned_decimal("65535", 65535), 65535u);
    EXPECT_EQ(parse_unsigned_decimal("65536", 65535), std::nullopt);
}

TEST(CapacitySettings, MaxInflightIsParsedThenClampedToOneThroughSixtyFour) {
    constexpr std::uint64_t recommended = 12;
    struct Case {
        std::optional<std::string> value;  // nothing: unset
        std::uint64_t hard_limit;
    };
    const std::vector<Case> cases = {
        {std::nullopt, recommended}, {"0", 1},        {"1000", 64},       {"+8", 8},
        {" 8", recommended},         {"-8", recommended}, {"\xff", recommended},  // not UTF-8: unset
    };
    for (const auto& c : cases) {
        EnvGuard env;
        if (c.value) env.set("QUARVEL_VAVU_MAX_INFLIGHT", *c.value);
        else env.unset("QUARVEL_VAVU_MAX_INFLIGHT");
        EXPECT_EQ(resolve_hard_limit(max_inflight_setting(), recommended), c.hard_limit)
            << c.value.value_or("<unset>");
    }
    EXPECT_EQ(resolve_hard_limit(std::nullopt, 100), 64u);
    EXPECT_EQ(resolve_hard_limit(std::nullopt, 0), 1u);
}

TEST(CapacitySettings, ProcessConcurrencyIsClampedToTheHardLimit) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {{std::nullopt, 3}, {"0", 1}, {"5", 5}, {"9", 8}, {"1000", 8}, {"x", 3}};
    for (const auto& c : cases) {
        EnvGuard env;
        if (c.value) env.set("QUARVEL_VAVU_PROCESS_CONCURRENCY", *c.value);
        else env.unset("QUARVEL_VAVU_PROCESS_CONCURRENCY");
        EXPECT_EQ(resolve_process_concurrency(process_concurrency_setting(), 3, 8), c.expected)
            << c.value.value_or("<unset>");
    }
}

TEST(CapacitySettings, AdaptiveCapacityFollowsTheBooleanRule) {
    struct Case {
        std::optional<std::string> value;
        bool expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true}, {"", true},       {"  ", true},     {"yes", true},  {"1", true},
        {"0", false},         {" Off ", false}, {"NO", false},    {"false", false}, {"off!", true},
        {"\tfalse\n", false},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        if (c.value) env.set("QUARVEL_VAVU_ADAPTIVE_CAPACITY", *c.value);
        else env.unset("QUARVEL_VAVU_ADAPTIVE_CAPACITY");
        EXPECT_EQ(adaptive_capacity_setting(), c.expected) << "'" << c.value.value_or("<unset>") << "'";
    }
}

TEST(SecurityModeSetting, LowerCasesWithoutTrimming) {
    struct Case {
        std::optional<std::string> value;
        std::optional<SecurityMode> mode;
        std::string error;
    };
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
        auto mode = security_mode();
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
    EXPECT_EQ(local_auth_bind(), "127.0.0.1:28789");
    env.set("QUARVEL_VAVU_LOCAL_AUTH_BIND", " 0.0.0.0:1 ");
    EXPECT_EQ(local_auth_bind(), " 0.0.0.0:1 ");
}

TEST(EffectiveHostname, PrefersTrimmedHostnameThenTheHostnameFile) {
    TempDir dir;
    auto file = dir / "hostname";
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> file;  // nothing: the file does not exist
        std::string expected;
    };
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
        std::filesystem::remove(file);
        if (c.file) testing::write_file(file, *c.file);
        EXPECT_EQ(effective_hostname_from(file.c_str()), c.expected) << c.env.value_or("<unset>");
    }
    EnvGuard env{{"HOSTNAME", "named"}};
    EXPECT_EQ(effective_hostname(), "named");
}

}  // namespace
}  // namespace quarvel::agent
