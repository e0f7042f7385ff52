/*
 * Checks how the controller turns a load figure, a memory figure and a processor count into a new
 * admission limit. Most tests write sample texts through LoadFiles, build a controller on the
 * resulting LoadSource and call refresh(), which reads the files, moves the limit and reports the
 * step as a sample. The limit carries over from one refresh to the next, so table cases get a
 * fresh controller each, while the climbing test keeps one on purpose. Unreadable or malformed
 * input must leave the limit where it was.
 */
#include "scheduler/capacity_controller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load_files.hpp"
#include "scheduler/capacity_settings.hpp"

namespace quarvel::agent {
namespace {

using test::loadavg_text;
using test::LoadFiles;
using test::meminfo_text;

// One row of the rule table. The load is text because it goes into the file as written, and it is
// divided by the 4 processors: "3.80" gives 0.95.
struct RuleCase {
    const char* name;
    std::string load1;  // with 4 processors
    std::uint64_t mem_total, mem_available;
    std::uint64_t hard, start;  // controller: min(hard, 4)..hard, current = start
    std::uint64_t want;
    CapacityReason reason;
};

TEST(AdaptiveCapacityController, RefreshAppliesTheFirstMatchingRule) {
    // The rows pin both sides of the thresholds, and the order in which the rules are tried.
    // Scaling up adds 2, cpu or memory pressure takes off 2, and critical pressure halves. With a
    // load of 3.90 (0.975) and memory at 0.15, both the critical and the memory rule would match;
    // 20 becomes 10, not 18, because critical comes first. The reason names the matching rule even
    // if a bound leaves the limit unchanged, as at 32 of 32. With a hard limit of 2 the floor is
    // also 2, so halving cannot bring it down to 1.
    std::vector<RuleCase> cases = {
        {"quiet scales up", "0.40", 1000, 500, 32, 8, 10, CapacityReason::ScaleUp},
        {"scale up stops at the hard limit", "0.40", 1000, 500, 32, 31, 32, CapacityReason::ScaleUp},
        {"at the hard limit a quiet machine keeps it", "0.40", 1000, 500, 32, 32, 32, CapacityReason::ScaleUp},
        {"load 0.60 and memory 0.35 scale up", "2.40", 100, 35, 32, 8, 10, CapacityReason::ScaleUp},
        {"load just above 0.60 is stable", "2.44", 100, 35, 32, 8, 8, CapacityReason::Stable},
        {"memory just below 0.35 is stable", "2.40", 1000, 349, 32, 8, 8, CapacityReason::Stable},
        {"load 0.80 is cpu pressure", "3.20", 1000, 500, 32, 10, 8, CapacityReason::CpuPressure},
        {"load 0.94 is cpu pressure", "3.76", 1000, 500, 32, 10, 8, CapacityReason::CpuPressure},
        {"cpu pressure stops at the floor", "3.20", 1000, 500, 32, 5, 4, CapacityReason::CpuPressure},
        {"load exactly 0.95 is critical", "3.80", 1000, 500, 32, 10, 5, CapacityReason::CriticalPressure},
        {"critical halves down to the floor, not below", "3.80", 1000, 500, 32, 5, 4, CapacityReason::CriticalPressure},
        {"memory exactly 0.12 is critical", "0.40", 100, 12, 32, 20, 10, CapacityReason::CriticalPressure},
        {"memory exactly 0.20 is memory pressure", "0.40", 100, 20, 32, 20, 18, CapacityReason::MemoryPressure},
        {"memory pressure outranks cpu pressure", "3.60", 100, 15, 32, 20, 18, CapacityReason::MemoryPressure},
        {"critical outranks memory pressure", "3.90", 100, 15, 32, 20, 10, CapacityReason::CriticalPressure},
        {"memory pressure stops at the floor", "0.40", 100, 20, 32, 4, 4, CapacityReason::MemoryPressure},
        {"a floor below 4 with a small hard limit", "3.80", 1000, 500, 2, 2, 2, CapacityReason::CriticalPressure},
        {"more available than total scales up", "0.40", 100, 150, 32, 8, 10, CapacityReason::ScaleUp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadFiles files;
        // Built anew for each row, since refresh() changes the limit the next call would start
        // from.
        AdaptiveCapacityController controller(
            c.hard, c.start, true, files.write(loadavg_text(c.load1), meminfo_text(c.mem_total, c.mem_available), 4));
        auto sample = controller.refresh();
        EXPECT_TRUE(sample.sampled);
        EXPECT_EQ(sample.cpu_count, 4u);
        EXPECT_DOUBLE_EQ(sample.load_ratio, std::stod(c.load1) / 4);
        EXPECT_DOUBLE_EQ(sample.mem_available_ratio,
                         static_cast<double>(c.mem_available) / static_cast<double>(c.mem_total));
        EXPECT_EQ(sample.previous, c.start);
        EXPECT_EQ(sample.current, c.want);
        EXPECT_EQ(sample.reason, c.reason);
        // The sample only reports the step; this checks that the controller has also kept the new
        // limit for its next refresh.
        EXPECT_EQ(controller.current(), c.want);
    }
}

TEST(AdaptiveCapacityController, ReadsMemoryLinesInAnyOrderAndLoadFromTheFirstField) {
    struct Case {
        const char* name;
        std::string loadavg, meminfo;
        double load, mem;
    };
    // Each text has one odd feature, and the expected ratios would come out differently if it were
    // misread. Taking MemTotalX as the total would give 400 / 5 = 80 rather than 0.4, and letting
    // the last MemTotal win would give 400 / 1. The load is 1.00 on 4 processors, hence 0.25
    // throughout.
    std::vector<Case> cases = {
        {"available before total", "1.00 2.00 3.00 1/2 3\n", "MemAvailable: 250 kB\nMemFree: 1 kB\nMemTotal: 1000 kB\n",
         0.25, 0.25},
        {"tabs, no unit, no final newline", "\t1.00\t9.99", "MemTotal:\t1000\nMemAvailable:\t500", 0.25, 0.5},
        {"no blank after the label", "+1.00 1 1", "MemTotal:1000 kB\nMemAvailable:750 kB\n", 0.25, 0.75},
        {"lookalike labels are not taken", "1.00",
         "MemTotalX: 5 kB\nHugeMemAvailable: 5 kB\nMemTotal: 1000 kB\nMemAvailable: 400 kB\n", 0.25, 0.4},
        {"the first of repeated lines counts", "1.00", "MemTotal: 1000 kB\nMemAvailable: 400 kB\nMemTotal: 1 kB\n",
         0.25, 0.4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadFiles files;
        AdaptiveCapacityController controller(32, 8, true, files.write(c.loadavg, c.meminfo, 4));
        auto sample = controller.refresh();
        EXPECT_TRUE(sample.sampled);
        EXPECT_DOUBLE_EQ(sample.load_ratio, c.load);
        EXPECT_DOUBLE_EQ(sample.mem_available_ratio, c.mem);
    }
}

TEST(AdaptiveCapacityController, AnUnusableSampleKeepsTheLimit) {
    // Taken together these two texts scale up (load 0.1, memory 0.5), so a limit that stays at 10
    // instead of moving to 12 shows that the bad half spoiled the whole sample.
    const std::string good_load = loadavg_text("0.40");
    const std::string good_mem = meminfo_text(1000, 500);
    struct Case {
        const char* name;
        std::optional<std::string> loadavg, meminfo;  // nothing: the file does not exist
    };
    // The oversized meminfo starts with valid lines and is padded with blanks, so only its size
    // can make it unusable. The figure with twenty nines exceeds the largest 64-bit value, about
    // 1.8e19, and has to be rejected rather than wrapped or capped.
    std::vector<Case> cases = {
        {"no loadavg file", std::nullopt, good_mem},
        {"no meminfo file", good_load, std::nullopt},
        {"empty loadavg", "", good_mem},
        {"blank loadavg", " \n", good_mem},
        {"load not a number", "abc 0.1 0.1 1/2 3\n", good_mem},
        {"load with trailing junk", "0.40x 0.1\n", good_mem},
        {"empty meminfo", good_load, ""},
        {"no MemAvailable", good_load, "MemTotal: 1000 kB\nMemFree: 500 kB\n"},
        {"no MemTotal", good_load, "MemFree: 500 kB\nMemAvailable: 500 kB\n"},
        {"MemTotal of 0", good_load, "MemTotal: 0 kB\nMemAvailable: 0 kB\n"},
        {"negative figure", good_load, "MemTotal: 1000 kB\nMemAvailable: -5 kB\n"},
        {"figure not a number", good_load, "MemTotal: lots\nMemAvailable: 5 kB\n"},
        {"label without figure", good_load, "MemTotal:\nMemAvailable: 5 kB\n"},
        {"figure beyond 64 bits", good_load, "MemTotal: 99999999999999999999 kB\nMemAvailable: 5 kB\n"},
        {"meminfo far too large", good_load, good_mem + std::string(100 * 1024, ' ')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadFiles files;
        // A file is written only if the case has a text for it: an absent file and an empty one
        // are separate cases.
        if (c.loadavg) testing::write_file(files.dir() / "loadavg", *c.loadavg);
        if (c.meminfo) testing::write_file(files.dir() / "meminfo", *c.meminfo);
        AdaptiveCapacityController controller(32, 10, true, files.source(4));
        auto sample = controller.refresh();
        EXPECT_FALSE(sample.sampled);
        EXPECT_EQ(sample.reason, CapacityReason::SampleUnavailable);
        EXPECT_EQ(sample.previous, 10u);
        EXPECT_EQ(sample.current, 10u);
        EXPECT_EQ(controller.current(), 10u);
    }
    // A directory where a file is expected cannot be read either.
    LoadFiles files;
    LoadSource source = files.source(4);
    // Points the load path at the directory itself, while meminfo is valid, so the load is the
    // only possible cause of the failure.
    source.loadavg = files.dir().path();
    testing::write_file(files.dir() / "meminfo", good_mem);
    AdaptiveCapacityController controller(32, 10, true, source);
    EXPECT_EQ(controller.refresh().reason, CapacityReason::SampleUnavailable);
}

TEST(AdaptiveCapacityController, AnUnknownProcessorCountCountsAsFour) {
    LoadFiles files;
    // 2.40 / 4 is exactly 0.60 and memory is exactly 0.35, the edges at which scaling up still
    // applies. A smaller fallback count would raise the ratio above 0.60 and give another reason.
    AdaptiveCapacityController controller(32, 8, true, files.write(loadavg_text("2.40"), meminfo_text(100, 35), std::nullopt));
    auto sample = controller.refresh();
    EXPECT_EQ(sample.cpu_count, 4u);
    EXPECT_DOUBLE_EQ(sample.load_ratio, 0.6);
    EXPECT_EQ(sample.reason, CapacityReason::ScaleUp);
}

TEST(AdaptiveCapacityController, AdaptiveOffGoesToTheHardLimitWithoutReadingAnything) {
    LoadFiles files;  // no files written: reading them would fail
    AdaptiveCapacityController controller(32, 8, false, files.source(4));
    // The first refresh jumps from 8 straight to 32 instead of climbing by 2; the second starts at
    // 32 and stays there, with the same reason.
    for (std::uint64_t previous : {8u, 32u}) {
        SCOPED_TRACE(previous);
        auto sample = controller.refresh();
        EXPECT_FALSE(sample.sampled);
        EXPECT_EQ(sample.reason, CapacityReason::Disabled);
        EXPECT_EQ(sample.previous, previous);
        EXPECT_EQ(sample.current, 32u);
    }
}

TEST(AdaptiveCapacityController, AQuietMachineWith48ProcessorsClimbsByTwoToTheHardLimit) {
    LoadFiles files;
    // The plan for 48 processors starts at 8 under a hard limit of 32, so 12 steps of 2 reach the
    // top. The remaining 2 of the 14 ticks show that the limit then holds.
    auto plan = plan_capacity({}, 48);
    AdaptiveCapacityController controller(plan.hard_limit, plan.initial_admission_limit, plan.adaptive,
                                          files.quiet(48));
    std::vector<std::uint64_t> seen;
    for (int tick = 0; tick < 14; ++tick) seen.push_back(controller.refresh().current);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 32, 32}));
}

TEST(AdaptiveCapacityController, ThisMachineCanBeSampled) {
    // Without a LoadSource argument the controller samples the machine running the test. Its
    // figures are not known in advance, so only their ranges are checked, and the test needs a
    // system where load and memory can be read.
    AdaptiveCapacityController controller(8, 4, true);
    auto sample = controller.refresh();
    EXPECT_TRUE(sample.sampled);
    EXPECT_EQ(sample.cpu_count, available_processors().value_or(4));
    EXPECT_GT(sample.mem_available_ratio, 0.0);
    EXPECT_LE(sample.mem_available_ratio, 1.0);
}

// These spellings appear after "reason=" in the capacity event lines, so changing one changes the
// log output too.
TEST(CapacityReason, Texts) {
    struct Case {
        CapacityReason reason;
        const char* text;
    };
    for (auto c : {Case{CapacityReason::Disabled, "disabled"}, Case{CapacityReason::Stable, "stable"},
                   Case{CapacityReason::ScaleUp, "scale_up"}, Case{CapacityReason::CpuPressure, "cpu_pressure"},
                   Case{CapacityReason::MemoryPressure, "memory_pressure"},
                   Case{CapacityReason::CriticalPressure, "critical_pressure"},
                   Case{CapacityReason::SampleUnavailable, "sample_unavailable"}}) {
        EXPECT_EQ(capacity_reason_text(c.reason), c.text);
    }
}

}  // namespace
}  // namespace quarvel::agent
