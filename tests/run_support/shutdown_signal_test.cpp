#include <csignal>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <gtest/gtest.h>

#include "run/shutdown_signal.hpp"
#include "quarvel/testing/captured_events.hpp"
#include "run_support_testing.hpp"

// Each test raises real signals at its own process; CTest runs every case in a process of its
// own. The registrations made here end with each test's io_context.

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CapturedEvents;
using run_testing::eventually;
using run_testing::IoThread;

TEST(ShutdownFlag, FirstSignalSetsTheFlagOnceAndLaterSignalsNeitherKillNorRepeat) {
    for (int first : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(first == SIGTERM ? "SIGTERM first" : "SIGINT first");
        CapturedEvents err;
        asio::io_context io;
        // Registered before this returns, so the signal below cannot take its default action.
        ShutdownFlag flag = install_shutdown_flag(io.get_executor());
        IoThread thread(io);
        EXPECT_FALSE(flag->load());

        ASSERT_EQ(::raise(first), 0);
        EXPECT_TRUE(eventually([&] { return err.err() == "AGENT_SHUTDOWN_REQUESTED\n"; }));
        EXPECT_TRUE(flag->load());

        // A second SIGTERM (and a SIGINT) during the drain: the process is still here to check.
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(::raise(SIGINT), 0);
        std::this_thread::sleep_for(50ms);  // give the listener the chance to misbehave
        EXPECT_TRUE(flag->load());
        EXPECT_EQ(err.err(), "AGENT_SHUTDOWN_REQUESTED\n");
    }
}

asio::awaitable<void> wait_and_store(asio::signal_set& signals, std::optional<Status>& outcome) {
    outcome = co_await wait_for_shutdown_signal(signals);
}

TEST(WaitForShutdownSignal, CompletesOnSigintAndKeepsTheRegistrationsWhileTheSetLives) {
    asio::io_context io;
    asio::signal_set signals(io);
    // Registered ahead so the signal can be raised before the waiter runs; the waiter's own
    // registration of the same signals is then a no-op, and the signal waits in the set.
    ASSERT_TRUE(register_shutdown_signals(signals).ok());
    ASSERT_EQ(::raise(SIGINT), 0);
    std::optional<Status> outcome;
    asio::co_spawn(io, wait_and_store(signals, outcome), asio::detached);
    io.run();

    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->ok());
    ASSERT_EQ(::raise(SIGTERM), 0);  // still registered: held for the set rather than fatal
}

}  // namespace
}  // namespace quarvel::agent
