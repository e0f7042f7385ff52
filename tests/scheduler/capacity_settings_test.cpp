/*
 * Pins the arithmetic that turns settings and a processor count into starting limits. The
 * recommended values come first, then plan_capacity(), which combines them with explicit settings,
 * and last the controller's own bounds on the limits it is given. The tables concentrate on the
 * edges: an unknown or zero processor count, and values below or above the allowed range.
 */
#include "scheduler/capacity_settings.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "scheduler/capacity_controller.hpp"

namespace quarvel::agent {
namespace {

using Cpus = std::optional<std::uint64_t>;

// The count is held between 4 and 32, and an unknown count or 0 gives 4. So 5 stays 5, while 33
// and 48 both become 32.
TEST(CapacityDefaults, RecommendedHardLimitFollowsTheProcessorCount) {
    struct Case {
        Cpus cpus;
        std::uint64_t want;
    };
    for (auto c : std::vector<Case>{{std::nullopt, 4}, {0, 4}, {1, 4}, {2, 4}, {4, 4}, {5, 5}, {32, 32}, {33, 32}, {48, 32}}) {
        SCOPED_TRACE(c.cpus ? std::to_string(*c.cpus) : "unknown");
        EXPECT_EQ(recommended_hard_limit(c.cpus), c.want);
    }
}

// Half the processors, rounded up, is raised to at least 2, then capped by the hard limit and by
// 64, and never drops below 1. For 200 processors and a hard limit of 100, half is 100 and the cap
// makes it 64. For a hard limit of 0 the result is still 1.
TEST(CapacityDefaults, RecommendedProcessConcurrencyIsHalfTheProcessorsRoundedUpWithinBounds) {
    struct Case {
        std::uint64_t hard;
        Cpus cpus;
        std::uint64_t want;
    };
    for (auto c : std::vector<Case>{{0, 8, 1},
                                    {0, std::nullopt, 1},
                                    {32, 48, 24},
                                    {4, 2, 2},
                                    {4, 1, 2},             // never below 2 processes...
                                    {1, 8, 1},             // ...unless the hard limit is lower
                                    {32, 5, 3},            // ceil(5 / 2)
                                    {32, std::nullopt, 2}, // unknown counts as 4
                                    {32, 0, 2},
                                    {100, 200, 64}}) {
        SCOPED_TRACE(::testing::Message() << "hard " << c.hard << " cpus " << (c.cpus ? std::to_string(*c.cpus) : "?"));
        EXPECT_EQ(recommended_process_concurrency(c.hard, c.cpus), c.want);
    }
}

TEST(CapacityDefaults, AvailableProcessorsIsKnownHere) {
    auto cpus = available_processors();
    ASSERT_TRUE(cpus.has_value());
    EXPECT_GE(*cpus, 1u);
    // Called without an argument, the function must use this machine's own count.
    EXPECT_EQ(recommended_hard_limit(), recommended_hard_limit(cpus));
}

TEST(CapacityPlan, SettingsAndProcessorCountsGiveTheStartingCapacity) {
    struct Case {
        const char* name;
        CapacitySettings settings;
        Cpus cpus;
        CapacityPlan want;
    };
    // The expected plan lists hard limit, process concurrency, adaptive and initial admission. An
    // explicit maximum is held to 1..64, a wider range than the recommended 4..32, so 500 becomes
    // 64. With adaptive on, admission starts at the smaller of 8 and the hard limit; with it off,
    // at the hard limit itself. A maximum of 12 on 2 processors thus gives 12, 2, true and 8.
    std::vector<Case> cases = {
        {"2 processors, no settings", {}, 2, {4, 2, true, 4}},
        {"48 processors, no settings", {}, 48, {32, 24, true, 8}},
        {"unknown processors", {}, std::nullopt, {4, 2, true, 4}},
        {"max inflight 0", {0, std::nullopt, true}, 48, {1, 1, true, 1}},
        {"max inflight 500", {500, std::nullopt, true}, 48, {64, 24, true, 8}},
        {"max inflight 12, 2 processors", {12, std::nullopt, true}, 2, {12, 2, true, 8}},
        {"process concurrency above the hard limit", {6, 100, true}, 48, {6, 6, true, 6}},
        {"process concurrency 0", {6, 0, true}, 48, {6, 1, true, 6}},
        {"process concurrency set", {20, 7, true}, 2, {20, 7, true, 8}},
        {"adaptive off", {20, std::nullopt, false}, 48, {20, 20, false, 20}},
        {"adaptive off, 48 processors", {std::nullopt, std::nullopt, false}, 48, {32, 24, false, 32}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = plan_capacity(c.settings, c.cpus);
        EXPECT_EQ(plan.hard_limit, c.want.hard_limit);
        EXPECT_EQ(plan.process_concurrency, c.want.process_concurrency);
        EXPECT_EQ(plan.adaptive, c.want.adaptive);
        EXPECT_EQ(plan.initial_admission_limit, c.want.initial_admission_limit);
    }
}

TEST(CapacityPlan, ControllerLimitsFollowTheHardLimitAndInitialAdmission) {
    struct Case {
        const char* name;
        std::uint64_t hard, initial;
        std::uint64_t min, max, current;
    };
    // The hard limit is held to 1..64, the minimum is the smaller of 4 and that result, and the
    // initial value is then moved into the range. A hard limit of 32 with an initial 1 starts at
    // 4; a hard limit of 6 with an initial 9 starts at 6.
    for (auto c : {Case{"2 processors", 4, 4, 4, 4, 4}, Case{"48 processors", 32, 8, 4, 32, 8},
                   Case{"hard limit below the floor", 2, 2, 2, 2, 2}, Case{"initial below the floor", 32, 1, 4, 32, 4},
                   Case{"initial above the hard limit", 6, 9, 4, 6, 6}, Case{"hard limit above 64", 100, 8, 4, 64, 8},
                   Case{"hard limit 0", 0, 0, 1, 1, 1}}) {
        SCOPED_TRACE(c.name);
        // Only constructed, never refreshed, so the limits seen are those set before any sample.
        AdaptiveCapacityController controller(c.hard, c.initial, true);
        EXPECT_EQ(controller.min_limit(), c.min);
        EXPECT_EQ(controller.max_limit(), c.max);
        EXPECT_EQ(controller.current(), c.current);
    }
}

}  // namespace
}  // namespace quarvel::agent
