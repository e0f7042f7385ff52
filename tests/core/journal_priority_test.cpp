#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "quarvel/core/event_line.hpp"
#include "read_all.hpp"

namespace quarvel {
namespace {

using P = JournalPriority;

using testing::read_all;

TEST(JournalPriority, EachLineGetsThePriorityItDeserves) {
    struct Case {
        EventStream stream;
        std::string line;
        P expected;
    };
    const auto err = EventStream::Stderr;
    const auto out = EventStream::Stdout;
    const std::vector<Case> cases = {
        // Failures the agent cannot get past alone.
        {err, "AGENT_WRITE_FENCE_UNAVAILABLE error=x: every component task fails with write_fence_unavailable", P::Error},
        {err, "AGENT_COMPLETION_QUARANTINED task_id=t reason=r path=/p", P::Error},
        {err, "AGENT_COMPLETION_RECONCILIATION_CONFLICT task_id=t detail={}", P::Error},
        {err, "AGENT_WATCHDOG_WITHHELD control_loop_age_ms=90000", P::Error},
        {err, "Agent task worker failed: boom", P::Error},
        {err, "Agent local OAuth helper stopped: bind: Address already in use", P::Error},
        // Failures and refusals it recovers from.
        {err, "AGENT_LOCAL_CONSOLE_REFUSED peer=task pid=7 uid=0 path=/approvals", P::Warning},
        {err, "AGENT_HEARTBEAT_TRANSPORT_UNSTABLE kind=timeout failures=1 retain_session=true session_id=s",
         P::Warning},
        {err, "AGENT_COMPLETION_RECOVERY_DEFERRED session_id=s error=e", P::Warning},
        {err, "AGENT_RESTART_RECONCILIATION_DEFERRED session_id=s error=e", P::Warning},
        {err, "AGENT_WATCHDOG_NOTIFY_FAILED error=e", P::Warning},
        {err, "Agent task channel lost: Gateway task poll failed", P::Warning},
        {err, "Agent heartbeat rejected; ending session: 403", P::Warning},
        {err, "Gateway rejected Agent connection (403 Forbidden): no", P::Warning},
        // A person is asked to act.
        {err, "AGENT_LOCAL_APPROVAL_REQUIRED approval_id=a task_id=t url=http://127.0.0.1:28789/approvals", P::Notice},
        {out, "ENROLLMENT_PENDING device_id=d", P::Notice},
        // State: a name that is the start of a longer one is still itself.
        {out, "AGENT_ONLINE device_id=d session_id=s security_mode=trusted max_inflight=4", P::Info},
        {out, "AGENT_SECURITY_MODE mode=guarded source=device-control-plane", P::Info},
        {err, "AGENT_DRAINING session_id=s running_tasks=0 queued_tasks=0", P::Info},
        {err, "AGENT_SHUTDOWN_REQUESTED", P::Info},
        {err, "AGENT_COMPLETION_RECOVERY recovered=2 session_id=s", P::Info},
        {err, "AGENT_RESTART_RECONCILIATION sessions=1 recovered_completions=0 session_id=s", P::Info},
        {err, "AGENT_RECONNECT_BACKOFF attempt=3 delay_ms=4000", P::Info},
        // Routine traffic.
        {err, "AGENT_EXECUTION_HEARTBEAT session_id=s ready=true running_tasks=1 queued_tasks=0", P::Debug},
        {err, "AGENT_CAPACITY_ADJUST previous=4 current=3 hard_limit=8 running=1 queued=0 reason=load", P::Debug},
        {err, "AGENT_TASK_OFFERS_IGNORED beyond_max_tasks=0 repeated=1 running=1", P::Debug},
        // Lines the table does not list: names by what they say, sentences by their stream.
        {err, "AGENT_SOMETHING_NEW_FAILED x=1", P::Warning},
        {err, "AGENT_SOMETHING_NEW x=1", P::Info},
        {err, "AGENT_ONLINEISH x=1", P::Info},
        {err, "Agent task worker failedness", P::Warning},
        {out, "quarvel-agent 3.1.37 build=abc", P::Info},
        {out, "{\"tools\": []}", P::Info},
        {out, "Device ID:", P::Info},
        {err, "", P::Warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(journal_priority(c.stream, c.line), c.expected);
    }
}

// Every event name the agent writes has its own row, so none falls to the default by accident.
TEST(JournalPriority, EveryEventNameTheAgentWritesHasARow) {
    std::set<std::string> listed;
    for (const auto& row : journal_priority_table()) listed.emplace(row.head);
    // An event line's format string, or a name passed into one, opens with the name.
    const std::regex name_literal("\"((?:AGENT|ENROLLMENT)_[A-Z0-9_]+)");
    std::set<std::string> written;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::path(QUARVEL_SOURCE_DIR) / "apps/agent/src")) {
        if (entry.path().extension() != ".cpp") continue;
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        const auto content = text.str();
        for (std::sregex_iterator it(content.begin(), content.end(), name_literal), end; it != end; ++it)
            written.insert((*it)[1]);
    }
    EXPECT_GE(written.size(), 20u) << "the scan found too few names to be reading the agent's sources";
    for (const auto& name : written) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(listed.contains(name));
    }
}

class JournalLines : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(out_), 0);
        ASSERT_EQ(::pipe(err_), 0);
        redirect_event_streams(out_[1], err_[1]);
    }
    void TearDown() override {
        use_journal_priorities(false, false);
        redirect_event_streams(-1, -1);
        for (int fd : {out_[0], out_[1], err_[0], err_[1]})
            if (fd >= 0) ::close(fd);
    }
    // Writes the same lines every case uses and returns what each stream received.
    std::pair<std::string, std::string> write_sample() {
        err_line("AGENT_EXECUTION_HEARTBEAT session_id={} ready=true running_tasks=0 queued_tasks=0", "s");
        err_line("AGENT_LOCAL_CONSOLE_REFUSED peer=task pid={} uid=0 path=/approvals", 7);
        write_line(EventStream::Stdout, "AGENT_ONLINE device_id=d\n");
        out_line("Device ID:\n{}\n\nGateway:\n{}\n", "d", "https://g/");
        write_raw(EventStream::Stderr, "AGENT_COMPLETION_QUARANTINED task_id=t reason=r path=/p\n");
        write_raw(EventStream::Stderr, "create state: denied\n", JournalPriority::Error);
        write_raw(EventStream::Stderr, "Quarvel Agent\n\n  quarvel-agent --version\n");
        ::close(out_[1]);
        ::close(err_[1]);
        out_[1] = err_[1] = -1;
        return {read_all(out_[0]), read_all(err_[0])};
    }
    int out_[2] = {-1, -1};
    int err_[2] = {-1, -1};
};

const std::string plain_out = "AGENT_ONLINE device_id=d\nDevice ID:\nd\n\nGateway:\nhttps://g/\n";
const std::string plain_err =
    "AGENT_EXECUTION_HEARTBEAT session_id=s ready=true running_tasks=0 queued_tasks=0\n"
    "AGENT_LOCAL_CONSOLE_REFUSED peer=task pid=7 uid=0 path=/approvals\n"
    "AGENT_COMPLETION_QUARANTINED task_id=t reason=r path=/p\n"
    "create state: denied\n"
    "Quarvel Agent\n\n  quarvel-agent --version\n";

TEST_F(JournalLines, OutsideTheJournalTheBytesAreExactlyTheLines) {
    const auto [out, err] = write_sample();
    EXPECT_EQ(out, plain_out);
    EXPECT_EQ(err, plain_err);
}

TEST_F(JournalLines, InTheJournalEveryLineCarriesItsPriority) {
    use_journal_priorities(true, true);
    const auto [out, err] = write_sample();
    EXPECT_EQ(out, "<6>AGENT_ONLINE device_id=d\n<6>Device ID:\n<6>d\n<6>\n<6>Gateway:\n<6>https://g/\n");
    EXPECT_EQ(err,
              "<7>AGENT_EXECUTION_HEARTBEAT session_id=s ready=true running_tasks=0 queued_tasks=0\n"
              "<4>AGENT_LOCAL_CONSOLE_REFUSED peer=task pid=7 uid=0 path=/approvals\n"
              "<3>AGENT_COMPLETION_QUARANTINED task_id=t reason=r path=/p\n"
              "<3>create state: denied\n"
              "<4>Quarvel Agent\n<4>\n<4>  quarvel-agent --version\n");
}

TEST_F(JournalLines, OnlyTheStreamThatIsTheJournalIsPrefixed) {
    use_journal_priorities(false, true);
    const auto [out, err] = write_sample();
    EXPECT_EQ(out, plain_out);
    EXPECT_EQ(err.rfind("<7>AGENT_EXECUTION_HEARTBEAT ", 0), 0u) << err;
}

}  // namespace
}  // namespace quarvel
