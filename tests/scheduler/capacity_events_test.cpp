/*
 * Checks the event lines written when capacity starts and when a tick changes the limit, and that
 * the scheduler ends up with the same limit as the controller. StderrCapture diverts the lines
 * into a file, and take() returns and clears them, so each check sees only what was written since
 * the previous one. A capture has to exist before the call whose line is wanted. start_capacity()
 * already performs one refresh, so the limit it announces may differ from the planned one.
 */
#include "scheduler/capacity_events.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "load_files.hpp"
#include "quarvel/core/event_line.hpp"
#include "quarvel/testing/run_async.hpp"

namespace quarvel::agent {
namespace {

using test::loadavg_text;
using test::LoadFiles;
using test::meminfo_text;

// Sends event lines for standard error to a file for the life of the object.
class StderrCapture {
public:
    // The first argument, for standard output, is left at -1 because only the error stream is
    // captured. O_APPEND matters for take(): truncating a file does not move the descriptor's
    // offset, so without it the next line would land at the old offset, behind a gap of zero
    // bytes.
    StderrCapture() : dir_("quarvel-capacity-lines"), path_(dir_ / "stderr") {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0);
        redirect_event_streams(-1, fd_);
    }
    ~StderrCapture() {
        // Undone before the descriptor is closed, so that no later event line goes to a closed or
        // reused descriptor.
        redirect_event_streams(-1, -1);
        ::close(fd_);
    }
    // Everything written so far, and forgets it.
    std::string take() {
        auto text = testing::read_file(path_);
        EXPECT_EQ(::ftruncate(fd_, 0), 0);
        return text;
    }

private:
    // Declared before path_, which is built from it; members are initialized in declaration order.
    testing::TempDir dir_;
    std::filesystem::path path_;
    int fd_ = -1;
};

TEST(CapacityEvents, StartUpLineWithASample) {
    LoadFiles files;
    StderrCapture lines;
    // 48 processors, load 4.80 (ratio 0.1), a third of memory available.
    auto capacity = start_capacity({}, files.write(loadavg_text("4.80"), meminfo_text(3000, 1000), 48));
    EXPECT_EQ(lines.take(),
              "AGENT_CAPACITY_INIT adaptive=true hard_limit=32 admission_limit=8 process_concurrency=24 cpu_count=48 "
              "load_ratio=0.100 mem_available_ratio=0.333\n");
    EXPECT_EQ(capacity.scheduler.admission_limit(), 8u);  // a third of memory is not enough to scale up
    EXPECT_EQ(capacity.controller.current(), 8u);
    EXPECT_EQ(capacity.controller.min_limit(), 4u);
    EXPECT_EQ(capacity.controller.max_limit(), 32u);
}

// With no sample the line ends in a reason instead of the processor, load and memory figures. For
// 2 processors the plan is a hard limit of 4 and a process concurrency of 2, and both cases keep
// the limit at 4.
TEST(CapacityEvents, StartUpLineWithoutASample) {
    struct Case {
        const char* name;
        CapacitySettings settings;
        const char* line;
    };
    for (const auto& c : {Case{"sample unavailable", {}, "AGENT_CAPACITY_INIT adaptive=true hard_limit=4 admission_limit=4 "
                                                          "process_concurrency=2 reason=sample_unavailable\n"},
                          Case{"adaptive off", {std::nullopt, std::nullopt, false},
                               "AGENT_CAPACITY_INIT adaptive=false hard_limit=4 admission_limit=4 process_concurrency=2 "
                               "reason=disabled\n"}}) {
        SCOPED_TRACE(c.name);
        LoadFiles files;  // no files: nothing to sample
        StderrCapture lines;
        auto capacity = start_capacity(c.settings, files.source(2));
        EXPECT_EQ(lines.take(), c.line);
        EXPECT_EQ(capacity.scheduler.admission_limit(), 4u);
    }
}

TEST(CapacityEvents, AdaptiveOffStartsAtTheHardLimitAndNeverAdjusts) {
    LoadFiles files;
    StderrCapture lines;
    auto capacity = start_capacity({20, std::nullopt, false}, files.quiet(48));
    EXPECT_EQ(lines.take(),
              "AGENT_CAPACITY_INIT adaptive=false hard_limit=20 admission_limit=20 process_concurrency=20 "
              "reason=disabled\n");
    // The limit already equals the hard limit, so these ticks change nothing and must stay silent,
    // even though the files describe a quiet machine.
    for (int tick = 0; tick < 3; ++tick) {
        auto sample = apply_capacity_tick(capacity.controller, capacity.scheduler);
        EXPECT_EQ(sample.reason, CapacityReason::Disabled);
    }
    EXPECT_EQ(lines.take(), "");
    EXPECT_EQ(capacity.scheduler.admission_limit(), 20u);
}

TEST(CapacityEvents, EachQuietTickRaisesTheLimitByTwoWithOneLineUntilTheHardLimit) {
    LoadFiles files;
    StderrCapture lines;
    auto capacity = start_capacity({}, files.quiet(48));
    // The plan starts at 8, and the refresh inside start_capacity() has already added 2. The
    // adjust lines below therefore begin with 10 -> 12. The take() that follows drops the start-up
    // line.
    EXPECT_EQ(capacity.scheduler.admission_limit(), 10u);
    lines.take();

    std::string expected;
    // Gives 11 lines, for 12 up to 32. The loop below ticks 14 times, so the last 3 ticks must add
    // nothing.
    for (std::uint64_t current = 12; current <= 32; current += 2) {
        expected += fmt::format(
            "AGENT_CAPACITY_ADJUST previous={} current={} hard_limit=32 running=0 queued=0 reason=scale_up cpu_count=48 "
            "load_ratio=0.100 mem_available_ratio=0.500\n",
            current - 2, current);
    }
    for (int tick = 0; tick < 14; ++tick) apply_capacity_tick(capacity.controller, capacity.scheduler);
    EXPECT_EQ(lines.take(), expected);
    EXPECT_EQ(capacity.scheduler.admission_limit(), 32u);
}

TEST(CapacityEvents, AdjustLineCarriesTheSchedulerCountsAndOnlyAppearsOnAChange) {
    LoadFiles files;
    AgentScheduler scheduler(16, 4);
    // The scheduler and the controller are built separately here, so both are set to 12 by hand;
    // start_capacity() is not there to align them.
    scheduler.set_admission_limit(12);
    AdaptiveCapacityController controller(16, 12, true, files.write(loadavg_text("3.90"), meminfo_text(1000, 500), 4));
    // The result is kept in a variable so that the acquisition lasts through the ticks; it is what
    // makes the line say running=1.
    auto held = testing::run_async(scheduler.acquire(ResourceDomain::read_only()));
    ASSERT_TRUE(held.ok());
    StderrCapture lines;

    apply_capacity_tick(controller, scheduler);  // critical: 12 -> 6
    EXPECT_EQ(lines.take(),
              "AGENT_CAPACITY_ADJUST previous=12 current=6 hard_limit=16 running=1 queued=0 reason=critical_pressure "
              "cpu_count=4 load_ratio=0.975 mem_available_ratio=0.500\n");
    EXPECT_EQ(scheduler.admission_limit(), 6u);

    // Stable, then an unusable sample: the limit stays and nothing is written.
    files.write(loadavg_text("2.80"), meminfo_text(1000, 500), 4);
    // The files were rewritten in place, so the controller reads new figures from the paths it
    // already has. 2.80 / 4 is 0.70, between the scale-up edge of 0.60 and the cpu pressure edge
    // of 0.80.
    EXPECT_EQ(apply_capacity_tick(controller, scheduler).reason, CapacityReason::Stable);
    files.write("", meminfo_text(1000, 500), 4);
    EXPECT_EQ(apply_capacity_tick(controller, scheduler).reason, CapacityReason::SampleUnavailable);
    EXPECT_EQ(lines.take(), "");
    EXPECT_EQ(scheduler.admission_limit(), 6u);
}

TEST(CapacityEvents, AdjustLineWithoutASample) {
    // Only reachable when a controller with adaptive off starts below its hard limit.
    AgentScheduler scheduler(32, 4);
    scheduler.set_admission_limit(8);
    // No sample files are needed, because a controller with adaptive off does not read any.
    AdaptiveCapacityController controller(32, 8, false);
    StderrCapture lines;
    apply_capacity_tick(controller, scheduler);
    EXPECT_EQ(lines.take(),
              "AGENT_CAPACITY_ADJUST previous=8 current=32 hard_limit=32 running=0 queued=0 reason=disabled\n");
    EXPECT_EQ(scheduler.admission_limit(), 32u);
}

}  // namespace
}  // namespace quarvel::agent
