// The benchmark harnesses measure only work that was really done: the durable chain leaves no
// file behind and counts what it completed, and the component call refuses to time a call
// that did not answer "executed". No figure is compared with a time.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quarvel::testing::run_process;
using quarvel::testing::TempDir;

nlohmann::json parsed(const std::string& out) {
    auto value = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << out;
    return value;
}

TEST(BenchHarness, DurableChainRunsWholeChainsAndLeavesNothing) {
    struct Case {
        const char* name;
        std::string concurrency;
    };
    for (const Case& c : std::vector<Case>{{"one thread", "1"}, {"several threads share the directory", "4"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir("quarvel-bench-test");
        auto result = run_process(QUARVEL_BENCH_DURABLE_CHAIN, {dir.path().string(), c.concurrency, "0.3"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        auto figures = parsed(result.out);
        EXPECT_EQ(figures["concurrency"], std::stoi(c.concurrency));
        EXPECT_GE(figures["chains"].get<unsigned long>(), 1u);
        EXPECT_GT(figures["per_second"].get<double>(), 0.0);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

TEST(BenchHarness, RefusesMeaninglessArguments) {
    TempDir dir("quarvel-bench-test");
    struct Case {
        const char* name;
        const char* program;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no threads", QUARVEL_BENCH_DURABLE_CHAIN, {dir.path().string(), "0", "1"}, "CONCURRENCY must be at least 1"},
        {"no duration", QUARVEL_BENCH_DURABLE_CHAIN, {dir.path().string(), "1", "0"}, "SECONDS is not a positive number"},
        {"a directory that is not there", QUARVEL_BENCH_DURABLE_CHAIN, {(dir / "missing").string(), "1", "1"},
         "create"},
        {"no samples", QUARVEL_BENCH_COMPONENT_CALL, {QUARVEL_BENCH_COMPONENT_DIR, "0"}, "SAMPLES must be at least 1"},
        // Checked before the floor reads any state or speaks to the Gateway.
        {"a floor without slots", QUARVEL_BENCH_PROTOCOL_FLOOR, {"0", "10"}, "HARD_LIMIT must be at least 1"},
        {"a floor without tasks", QUARVEL_BENCH_PROTOCOL_FLOOR, {"4", "0"}, "COUNT must be at least 1"},
        {"a floor limit that is not a number", QUARVEL_BENCH_PROTOCOL_FLOOR, {"four", "10"},
         "HARD_LIMIT is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_process(c.program, c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST(BenchHarness, ComponentCallTimesBothRoundTripsOfTheSameProgram) {
    auto result = run_process(QUARVEL_BENCH_COMPONENT_CALL, {QUARVEL_BENCH_COMPONENT_DIR, "3"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    auto figures = parsed(result.out);
    EXPECT_EQ(figures["samples"], 3);
    for (const char* way : {"host", "raw"}) {
        SCOPED_TRACE(way);
        const auto& summary = figures[way];
        EXPECT_GT(summary["p50_us"].get<double>(), 0.0);
        EXPECT_LE(summary["p50_us"].get<double>(), summary["p99_us"].get<double>());
    }
}

TEST(BenchHarness, ComponentCallStopsWhenTheComponentDoesNotAnswer) {
    TempDir dir("quarvel-bench-test");
    const fs::path component = dir.make_subdir("filesystem");
    fs::copy_file(fs::path(QUARVEL_BENCH_COMPONENT_DIR) / "component.json", component / "component.json");
    // Under the manifest's entrypoint, a program that reads the request and answers nothing useful.
    {
        std::ofstream script(component / "filesystem");
        script << "#!/bin/sh\nread line\necho '{\"not\": \"an answer\"}'\n";
    }
    fs::permissions(component / "filesystem", fs::perms::owner_all);
    auto result = run_process(QUARVEL_BENCH_COMPONENT_CALL, {component.string(), "3"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("bench: host call: component RPC failed"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

}  // namespace
