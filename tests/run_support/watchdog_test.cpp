/*
 * Checks the systemd watchdog from its parts up to the running task. The first tests cover how a
 * timeout text becomes a period and how a single notification reaches a socket or fails with a
 * fixed text. The WatchdogTask fixture then runs the whole loop: a test stores a progress
 * timestamp, the task compares it with a clock that stands still, and the result shows up either
 * as a datagram at the fixture's receiver or as a captured event line. Storing true in the
 * shutdown flag ends the task, which lets the io_context run out of work.
 */
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "run/watchdog.hpp"
#include "quarvel/testing/captured_events.hpp"
#include "run_support_testing.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CapturedEvents;
using run_testing::DatagramReceiver;
using run_testing::eventually;
using run_testing::IoThread;
using quarvel::testing::ManualClock;

using Text = std::optional<std::string>;
constexpr std::uint64_t own_pid = 4242;

TEST(WatchdogPeriod, ThirdOfTheTimeoutRaisedToTheMinimumOrNoWatchdog) {
    Timing short_minimum;
    short_minimum.watchdog_min_period = 20ms;
    // Expected periods are a third of the microseconds, cut to whole milliseconds, with a floor.
    // 10000000 gives 3333333 us and so 3333 ms, while 1500000 gives 500 ms and is raised to 1000
    // ms. A timeout that is absent, zero or unreadable gives no period, and so does a pid that is
    // present but does not read as own_pid.
    const struct {
        const char* name;
        Text usec;
        Text pid;
        const Timing timing;
        std::optional<Millis> period;
    } cases[] = {
        {"30 s timeout", "30000000", std::nullopt, Timing{}, 10000ms},
        {"1.5 s timeout raised to the minimum", "1500000", std::nullopt, Timing{}, 1000ms},
        {"a third truncated to whole milliseconds", "10000000", std::nullopt, Timing{}, 3333ms},
        {"fraction of a millisecond dropped", "3000001", std::nullopt, Timing{}, 1000ms},
        {"large timeout", "300000000000000", std::nullopt, Timing{}, Millis(100'000'000'000)},
        {"plus sign allowed", "+30000000", std::nullopt, Timing{}, 10000ms},
        {"injected minimum", "30000", std::nullopt, short_minimum, 20ms},
        {"unset", std::nullopt, std::nullopt, Timing{}, std::nullopt},
        {"zero", "0", std::nullopt, Timing{}, std::nullopt},
        {"not a number", "thirty", std::nullopt, Timing{}, std::nullopt},
        {"negative", "-30000000", std::nullopt, Timing{}, std::nullopt},
        {"white space", " 30000000", std::nullopt, Timing{}, std::nullopt},
        {"too large", "18446744073709551616", std::nullopt, Timing{}, std::nullopt},
        {"pid is ours", "30000000", "4242", Timing{}, 10000ms},
        {"pid of another process", "30000000", "4243", Timing{}, std::nullopt},
        {"pid not a number", "30000000", "self", Timing{}, std::nullopt},
        {"pid empty", "30000000", "", Timing{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(watchdog_period(WatchdogEnvironment{c.usec, c.pid, std::nullopt}, own_pid, c.timing), c.period);
    }
    // The largest timeout neither overflows nor wraps: about 6148914691236517 ms.
    const auto largest = watchdog_period(WatchdogEnvironment{"18446744073709551615", std::nullopt, std::nullopt},
                                         own_pid, Timing{});
    ASSERT_TRUE(largest.has_value());
    // The expected value is below 2^53, where a double still holds every whole number, so the
    // conversion does not blur the comparison.
    EXPECT_NEAR(static_cast<double>(largest->count()), 6148914691236517.0, 2.0);
}

// A name no other test run on this machine uses at the same time.
std::string unique_abstract_name(const std::string& tag) {
    // The pid keeps processes running side by side apart, and the tag does the same for names
    // within one process.
    return "quarvel-run-support-" + tag + "-" + std::to_string(::getpid());
}

TEST(NotifySystemd, SendsExactlyTheTextAsOneDatagramToAPathOrAbstractSocket) {
    testing::TempDir dir;
    const std::string path = (dir / "notify").string();
    // The longest abstract value that fits: "@" and 107 bytes of name.
    std::string longest = unique_abstract_name("longest");
    // An address has room for 108 bytes and the leading zero takes one. The padding goes after the
    // pid, so the name stays unique.
    longest.resize(107, 'x');
    struct Case {
        const char* name;
        std::string value;
        DatagramReceiver receiver;
    } cases[] = {
        {"path", path, DatagramReceiver::at_path(path)},
        {"abstract", "@" + unique_abstract_name("abstract"), DatagramReceiver::abstract(unique_abstract_name("abstract"))},
        {"abstract of 108 bytes", "@" + longest, DatagramReceiver::abstract(longest)},
    };
    // The receivers were bound while the array was built, so each socket exists before anything is
    // sent to it.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.receiver.bound());
        Status sent = notify_systemd(c.value, "WATCHDOG=1");
        EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error());
        EXPECT_EQ(c.receiver.receive(), Text("WATCHDOG=1"));
        // Nothing may be left after the first datagram: a text sent twice or split in two would be
        // counted here.
        EXPECT_EQ(c.receiver.drain(), 0u);
    }
}

TEST(NotifySystemd, FailsWithTheTextOfEachCause) {
    testing::TempDir dir;
    // The numbers in the texts are Linux errno values. The abstract case has 119 bytes of name
    // where 107 fit, so it is refused while the address is built, before any send; the overlong
    // path is reported with the send text instead.
    const struct {
        const char* name;
        Text value;
        std::string error;
    } cases[] = {
        {"unset", std::nullopt, "NOTIFY_SOCKET is unavailable"},
        {"abstract value of 120 bytes", "@" + std::string(119, 'n'),
         "decode abstract notify socket: File name too long (os error 36)"},
        {"abstract name nobody listens on", "@" + unique_abstract_name("nobody"),
         "send abstract systemd notification: Connection refused (os error 111)"},
        {"missing path", (dir / "missing").string(), "send systemd notification: No such file or directory (os error 2)"},
        {"path too long for a socket address", "/" + std::string(120, 'p'),
         "send systemd notification: File name too long (os error 36)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status sent = notify_systemd(c.value, "WATCHDOG=1");
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error(), c.error);
    }
}

// A watchdog started through the environment, with a 20 ms period, a clock the test sets and a
// real socket standing in for the service manager.
class WatchdogTask : public ::testing::Test {
protected:
    // In milliseconds. No test moves the clock from here, so the age the task sees depends only on
    // what is stored in progress.
    static constexpr std::uint64_t now = 1'000'000;
    // The order of the members matters: path needs dir, and manager needs path. Destruction runs
    // backwards, so io goes first and the socket is closed before its directory goes.
    testing::TempDir dir;
    std::string path = (dir / "notify").string();
    DatagramReceiver manager = DatagramReceiver::at_path(path);
    CapturedEvents err;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(now);
    ProgressTimestamp progress = make_progress_timestamp(now);
    ShutdownFlag shutdown = make_shutdown_flag();
    asio::io_context io;

    // Returns whether a task was started. It makes no progress until the test runs io, and it
    // needs this process's real pid to be accepted.
    bool spawn(Text notify_socket) {
        Timing timing;
        timing.watchdog_min_period = 20ms;
        // 30 ms: a 10 ms third, raised to the 20 ms minimum.
        WatchdogEnvironment environment{"30000", std::to_string(::getpid()), std::move(notify_socket)};
        return spawn_systemd_watchdog(io.get_executor(), environment, progress, shutdown, clock, timing);
    }
    std::size_t withheld() const { return err.err_lines("AGENT_WATCHDOG_WITHHELD").size(); }
};

TEST_F(WatchdogTask, NotifiesWhileProgressIsFreshWithholdsWhileStaleResumesAndStopsOnShutdown) {
    ASSERT_TRUE(manager.bound());
    ASSERT_TRUE(spawn(path));
    IoThread thread(io);

    // Fresh, up to the limit of two periods.
    for (std::uint64_t age : {0, 40}) {
        // With a period of 20 ms the limit is 40 ms, so an age of 40 is the last fresh one and 41
        // the first stale one.
        SCOPED_TRACE(age);
        progress->store(now - age);
        manager.drain();
        // The second datagram comes from a tick that certainly read the new timestamp.
        EXPECT_EQ(manager.receive(), Text("WATCHDOG=1"));
        EXPECT_EQ(manager.receive(), Text("WATCHDOG=1"));
    }
    EXPECT_EQ(withheld(), 0u);

    // Stale by one millisecond more: every tick withholds and sends nothing.
    progress->store(now - 41);
    EXPECT_TRUE(eventually([&] { return withheld() >= 1; }));
    manager.drain();  // sent before the first withheld tick
    EXPECT_TRUE(eventually([&] { return withheld() >= 3; }));
    // No waiting is needed: at least two more ticks have been withheld since the drain, and a
    // datagram from either would already be queued.
    EXPECT_FALSE(manager.receive(0ms).has_value());
    // The shorter text also selects failure events, so a failed send would show up here as a line
    // that differs.
    for (const auto& line : err.err_lines("AGENT_WATCHDOG"))
        EXPECT_EQ(line, "AGENT_WATCHDOG_WITHHELD control_loop_age_ms=41");

    // Progress stored again (even one ahead of the clock): notifications resume.
    progress->store(now + 500);
    EXPECT_EQ(manager.receive(), Text("WATCHDOG=1"));

    shutdown->store(true);
    // run() returns only when no work is left, so this proves the task itself ended and was not
    // merely idle.
    EXPECT_TRUE(thread.finished_within());  // the task ended, so nothing more is sent
}

TEST_F(WatchdogTask, ReportsAFailedNotificationAndCarriesOn) {
    ASSERT_TRUE(spawn(std::nullopt));
    IoThread thread(io);
    const std::string failed = "AGENT_WATCHDOG_NOTIFY_FAILED error=NOTIFY_SOCKET is unavailable";
    // A second failure can only come from a later tick, which shows that the first one did not end
    // the loop.
    EXPECT_TRUE(eventually([&] { return err.err_lines("AGENT_WATCHDOG_NOTIFY_FAILED").size() >= 2; }));
    for (const auto& line : err.err_lines("AGENT_WATCHDOG")) EXPECT_EQ(line, failed);
    shutdown->store(true);
    EXPECT_TRUE(thread.finished_within());
}

TEST(SpawnSystemdWatchdog, StartsNothingWhenTheEnvironmentDoesNotAskForThisProcess) {
    const struct {
        const char* name;
        WatchdogEnvironment environment;
    } cases[] = {
        {"no timeout", {std::nullopt, std::nullopt, "/run/notify"}},
        {"another process", {"30000000", std::to_string(::getpid() + 1), "/run/notify"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        EXPECT_FALSE(spawn_systemd_watchdog(io.get_executor(), c.environment, make_progress_timestamp(),
                                            make_shutdown_flag(), system_clock(), Timing{}));
        // poll() returns how many handlers it ran; zero means that not even a first step of a task
        // was queued.
        EXPECT_EQ(io.poll(), 0u);
    }
}

}  // namespace
}  // namespace quarvel::agent
