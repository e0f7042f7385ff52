// Who asks the console: the kernel's answer for a loopback connection, and, with real
// processes, that the agent's own tasks are refused while everyone else is served. Here this
// test process stands for the agent: the processes it starts are its tasks.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console/peer_origin.hpp"
#include "console_harness.hpp"
#include "quarvel/testing/captured_events.hpp"
#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using quarvel::testing::ChildProcess;

// Both refusal texts are looked for inside the body of a 403 page, so they have to stay byte for
// byte what the console sends. This one answers a request traced to a task of the agent.
constexpr std::string_view msg_task = "本机控制台只接受本机用户在浏览器中的操作，不接受 Agent 任务发来的请求。";
// The answer when the lookup itself failed. It differs from the text above so that a test can tell
// "this is a task" from "nobody could say who this is".
constexpr std::string_view msg_unknown = "无法确认此请求来自本机用户，已拒绝。";

// Reads until end of file instead of asking for the size first, because files under /proc report a
// size of zero. A file that cannot be opened gives an empty string and no error, so callers check
// what they derive from the text.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ConsolePeer, ServiceCgroupOnlyForAServiceOfItsOwn) {
    // The fifth field is the mount point and the file system type follows the lone "-". The
    // optional "shared:9" in the second line shifts the later fields, so the type cannot be read
    // at a fixed position.
    const std::string mounts =
        "24 1 0:22 / /sys rw - sysfs sysfs rw\n"
        "35 24 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
    // Here cgroup2 sits one level deeper, and the matching case also has a "12:pids:" line in its
    // cgroup text, which must not be taken for the "0::" one.
    const std::string hybrid = "36 24 0:31 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
    // The kernel writes a space in a mount point as \040, so the expected directory has a real
    // space in it.
    const std::string escaped = "36 24 0:31 / /run/my\\040cgroups rw - cgroup2 none rw\n";
    struct Case {
        const char* name;
        std::string cgroup;
        std::string mountinfo;
        // No value means the process has no service cgroup to itself.
        std::optional<std::string> dir;
    };
    const std::vector<Case> cases = {
        {"system service", "0::/system.slice/quarvel-agent.service\n", mounts,
         "/sys/fs/cgroup/system.slice/quarvel-agent.service"},
        {"hybrid hierarchy", "12:pids:/system.slice/a.service\n0::/system.slice/a.service\n", hybrid,
         "/sys/fs/cgroup/unified/system.slice/a.service"},
        {"escaped mount point", "0::/system.slice/a.service\n", escaped, "/run/my cgroups/system.slice/a.service"},
        {"a user's own service", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/quarvel.service\n", mounts,
         "/sys/fs/cgroup/user.slice/user-1000.slice/user@1000.service/app.slice/quarvel.service"},
        {"login session", "0::/user.slice/user-1000.slice/session-3.scope\n", mounts, std::nullopt},
        {"the user's service manager", "0::/user.slice/user-1000.slice/user@1000.service\n", mounts, std::nullopt},
        {"terminal app scope", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-vte-1.scope\n", mounts,
         std::nullopt},
        {"container root", "0::/\n", mounts, std::nullopt},
        {"no cgroup2 mounted", "0::/system.slice/a.service\n", "24 1 0:22 / /sys rw - sysfs sysfs rw\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = service_cgroup_dir(c.cgroup, c.mountinfo);
        EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.dir);
    }
}

// A process inherits the environment and the cgroup of the service that started it, so being in a
// service cgroup does not prove that the service is this process. The pid given as text is
// compared with the process's own, here 4242.
TEST(ConsolePeer, OnlyTheProcessTheServiceStartedTakesItsCgroupAsItsOwn) {
    struct Case {
        const char* name;
        // No value counts as own, but a value that is there and does not parse counts as foreign:
        // "4242x" must not pass on its leading digits.
        std::optional<std::string> exec_pid;
        bool own;
    };
    for (const auto& c : {Case{"started by systemd itself", "4242", true},
                          Case{"started by another process of a service", "17", false},
                          Case{"an older systemd names nobody", std::nullopt, true},
                          Case{"an unreadable value", "4242x", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(started_as_the_service(c.exec_pid, 4242), c.own);
    }
}

// A connected pair on `listen_at`, the client connecting to `connect_to`.
struct Connection {
    // Declared first, because the acceptor and the sockets are built on it and must be destroyed
    // before it.
    asio::io_context io;
    tcp::acceptor listener{io};
    tcp::socket client{io};
    tcp::socket accepted{io};

    // Works in one thread with blocking calls: the kernel completes the handshake in the listen
    // queue, so connect returns before accept is called.
    Connection(const tcp::endpoint& listen_at, const asio::ip::address& connect_to, bool v6_only = true) {
        listener.open(listen_at.protocol());
        // Has to come before bind, as Linux refuses to change this option on a bound socket.
        if (listen_at.protocol() == tcp::v6()) listener.set_option(asio::ip::v6_only(v6_only));
        listener.bind(listen_at);
        listener.listen();
        // The cases listen on port 0, so the port the kernel picked is read back from the
        // listener.
        client.connect(tcp::endpoint(connect_to, listener.local_endpoint().port()));
        listener.accept(accepted);
    }
};

// The lookup is checked against what fstat says of the client's own descriptor, which is at hand
// because both ends live in this process.
TEST(ConsolePeer, TheKernelNamesTheClientsOwnSocket) {
    struct Case {
        const char* name;
        tcp::endpoint listen_at;
        std::string connect_to;
        bool v6_only;
    };
    const std::vector<Case> cases = {
        {"IPv4", {asio::ip::make_address("127.0.0.1"), 0}, "127.0.0.1", true},
        {"IPv6", {asio::ip::make_address("::1"), 0}, "::1", true},
        {"IPv4 client of a dual-stack listener", {asio::ip::make_address("::"), 0}, "127.0.0.1", false},
    };
    // Uses cgroup_dir and not service_cgroup_dir, so that the test also works from a login session
    // or another cgroup that is no service.
    const auto own = cgroup_dir(read_text("/proc/self/cgroup"), read_text("/proc/self/mountinfo"));
    ASSERT_TRUE(own);
    struct stat own_cgroup{};
    ASSERT_EQ(::stat(own->c_str(), &own_cgroup), 0) << own->string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection pair(c.listen_at, asio::ip::make_address(c.connect_to), c.v6_only);
        struct stat client{};
        // For a socket, st_ino is the number that /proc/<pid>/fd shows as socket:[number], which
        // is what ties a socket to a process.
        ASSERT_EQ(::fstat(pair.client.native_handle(), &client), 0);
        // The console's end goes first and the client's second, and the answer describes the
        // socket at the second end.
        auto peer = loopback_peer_socket(pair.accepted.local_endpoint(), pair.accepted.remote_endpoint());
        ASSERT_TRUE(peer) << peer.error();
        EXPECT_EQ(peer->inode, client.st_ino);
        EXPECT_EQ(peer->uid, ::geteuid());
        // The cgroup the socket was made in, by the same number as its directory.
        EXPECT_EQ(peer->cgroup_id, static_cast<std::uint64_t>(own_cgroup.st_ino));
        // The console's own end is not the client's.
        auto reversed = loopback_peer_socket(pair.accepted.remote_endpoint(), pair.accepted.local_endpoint());
        ASSERT_TRUE(reversed) << reversed.error();
        EXPECT_NE(reversed->inode, client.st_ino);
    }
    // A connection that does not exist.
    auto none = loopback_peer_socket({asio::ip::make_address("127.0.0.1"), 1}, {asio::ip::make_address("127.0.0.1"), 2});
    EXPECT_FALSE(none);
}

// The console of a guarded session holding one open approval, served from this process, with
// this process as the agent whose tasks are refused.
class TaskRequests : public ::testing::Test {
protected:
    // Must stay above console, whose initializer uses it.
    std::shared_ptr<LocalOAuthState> state = make_state();
    std::unique_ptr<testing::ConsoleUnderTest> console = std::make_unique<testing::ConsoleUnderTest>(state);
    quarvel::testing::TempDir dir;

    // Static, because it runs from a member initializer, before the fixture is fully built.
    static std::shared_ptr<LocalOAuthState> make_state() {
        auto s = std::make_shared<LocalOAuthState>();
        s->device_id = "dev-1";
        s->sessions = std::make_shared<SessionStore>();
        s->sessions->publish(testing::session("s-1", "guarded"));
        s->broker = std::make_shared<SharedApprovalBroker>();
        // Makes each process the test starts a descendant of the agent, and so a task.
        s->task_scope.agent_pid = ::getpid();
        s->task_scope.service_cgroup.reset();  // wherever the test runs, only its own tree counts
        (*s->broker->lock())
            ->register_approval({*ApprovalId::create("approval:1"), *TaskId::create("task-1"),
                                 *Capability::create("process.execute"), std::nullopt, "run a command", 0,
                                 std::numeric_limits<std::uint64_t>::max()});
        return s;
    }

    // The client's arguments: read the page, then allow the held action with the real token.
    std::vector<std::string> client_args(std::string_view out = {}, bool wait_orphaned = false) const {
        // The colon of approval:1 travels as %3A because the body is form-encoded. The token is
        // the real one: a wrong one could be refused for its own sake and hide whether the origin
        // check did its work.
        std::vector<std::string> args{QUARVEL_CONSOLE_CLIENT_SCRIPT,
                                      "--port",
                                      std::to_string(console->port()),
                                      "--request",
                                      "GET /approvals",
                                      "--request",
                                      "POST /approvals/resolve approval_id=approval%3A1&task_id=task-1&decision=allow_once"
                                      "&csrf=" + state->approvals_form_token};
        // Without a path the answers are read from the client's standard output. An orphaned
        // client has nobody reading that, so it is given a file.
        if (!out.empty()) args.insert(args.end(), {"--out", std::string(out)});
        if (wait_orphaned) args.emplace_back("--wait-orphaned");
        return args;
    }

    // Empty while the approval is open. The entry is used without a check, which relies on
    // make_state having registered task-1.
    std::optional<ApprovalDecision> recorded() const {
        return (*state->broker->lock())->entry_for_task(*TaskId::create("task-1"))->decision;
    }
};

TEST_F(TaskRequests, ATaskIsRefusedWhereverItSitsInTheTreeAndDecidesNothing) {
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        bool pid_is_the_child;  // the process asking is the one this test started
    };
    const auto client = client_args();
    // Single quotes keep the shell from splitting at the spaces and from acting on the & between
    // form fields. This holds as long as no argument contains a single quote.
    std::string shell_line = "/usr/bin/python3";
    for (const auto& arg : client) shell_line += " '" + arg + "'";
    // The "; true" keeps the shell alive as the parent: with the client as its last command it
    // could replace itself by it, and the grandchild would become a child. The shell then exits
    // with 0 whatever the client did, so it is the two parsed answers that show the client ran.
    const std::vector<Case> cases = {
        {"a child", "/usr/bin/python3", client, true},
        {"a grandchild, through a shell", "/bin/sh", {"-c", shell_line + "; true"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case and before the process starts, so that the count of two lines
        // below covers this case alone.
        quarvel::testing::CapturedEvents events;
        ChildProcess task(c.program, c.args);
        const int pid = task.pid();
        auto result = task.wait();
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const auto answers = nlohmann::json::parse(result.out);
        ASSERT_EQ(answers.size(), 2u);
        for (const auto& answer : answers) {
            EXPECT_EQ(answer["status"], 403);
            EXPECT_NE(answer["body"].get<std::string>().find(msg_task), std::string::npos) << answer["body"];
            // The refusal page must not tell a task which approvals are open.
            EXPECT_EQ(answer["body"].get<std::string>().find("approval:1"), std::string::npos);
        }
        // The POST carried a valid token and still left the approval undecided.
        EXPECT_EQ(recorded(), std::nullopt);
        const auto lines = events.err_lines("AGENT_LOCAL_CONSOLE_REFUSED ");
        ASSERT_EQ(lines.size(), 2u);
        const std::string uid = std::to_string(::geteuid());
        if (c.pid_is_the_child) {
            EXPECT_EQ(lines[0], "AGENT_LOCAL_CONSOLE_REFUSED peer=task pid=" + std::to_string(pid) + " uid=" + uid +
                                    " path=/approvals");
            EXPECT_EQ(lines[1], "AGENT_LOCAL_CONSOLE_REFUSED peer=task pid=" + std::to_string(pid) + " uid=" + uid +
                                    " path=/approvals/resolve");
        } else {
            for (const auto& line : lines) {
                EXPECT_TRUE(line.starts_with("AGENT_LOCAL_CONSOLE_REFUSED peer=task pid=")) << line;
                // The logged pid is the client's, not the shell's that started it. The space after
                // the number matters: without it, pid 12 would also match a line with pid=123.
                EXPECT_EQ(line.find("pid=" + std::to_string(pid) + " "), std::string::npos) << line;
            }
        }
        // Nothing the request carried but its path: not the token it sent.
        EXPECT_EQ(events.err().find(state->approvals_form_token), std::string::npos);
    }
    // The agent's own process is no task: the page is still served to it.
    EXPECT_EQ(console->get("/approvals").status, 200u);
}

TEST_F(TaskRequests, AProcessOutsideTheTreeIsServedAndDecides) {
    // setsid -f leaves the client behind as an orphan, which the client waits to become
    // before it asks: it then descends from nothing this test started.
    const auto out = dir / "answers.json";
    // With -f, setsid forks and its parent exits at once, so run_process returns while the client
    // is still at work. That is why the answers are awaited as a file below.
    std::vector<std::string> args{"-f", "/usr/bin/python3"};
    for (const auto& arg : client_args(out.string(), true)) args.push_back(arg);
    auto started = quarvel::testing::run_process("/usr/bin/setsid", args);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    // A steady clock keeps the limit at 20 seconds even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(out));
    const auto answers = nlohmann::json::parse(read_text(out));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["status"], 200);
    EXPECT_NE(answers[0]["body"].get<std::string>().find("value=\"approval:1\""), std::string::npos);
    // An accepted decision is answered with a redirect, where a refused one gets 403.
    EXPECT_EQ(answers[1]["status"], 303);
    EXPECT_EQ(recorded(), ApprovalDecision::AllowOnce);
}

TEST_F(TaskRequests, ACgroupOfTheServiceMakesEverySocketMadeInItATasks) {
    // Everything here shares this process's cgroup: taken as the service's, even the test's
    // own requests come from inside it.
    console.reset();
    // The scope is changed between two consoles: the old one is gone before the write, and the new
    // one starts with the cgroup already set.
    state->task_scope.service_cgroup = cgroup_dir(read_text("/proc/self/cgroup"), read_text("/proc/self/mountinfo"));
    ASSERT_TRUE(state->task_scope.service_cgroup);
    console = std::make_unique<testing::ConsoleUnderTest>(state);
    quarvel::testing::CapturedEvents events;
    auto reply = console->get("/approvals");
    EXPECT_EQ(reply.status, 403u);
    EXPECT_NE(reply.body.find(msg_task), std::string::npos);
    // The pid is "-" because the socket's cgroup alone settles the matter and no process is named.
    EXPECT_EQ(events.err_lines("AGENT_LOCAL_CONSOLE_REFUSED "),
              std::vector<std::string>{"AGENT_LOCAL_CONSOLE_REFUSED peer=task pid=- uid=" + std::to_string(::geteuid()) +
                                       " path=/approvals"});
}

// A failed lookup must end in a refusal: the request comes from this process, which is served
// whenever the lookup works.
TEST_F(TaskRequests, WhenTheLookupFailsTheRequestIsRefused) {
    // A pid that no longer names a process: reaped at once.
    const pid_t gone = ::fork();
    // _exit ends the child without running the exit handlers it copied from the test process.
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    // Gives the agent one live task, so that a bound of 0 processes is exceeded.
    ChildProcess running("/bin/sleep", {"30"});
    struct Case {
        const char* name;
        std::function<void(TaskScope&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the agent's processes cannot be listed", [gone](TaskScope& s) { s.agent_pid = gone; },
         "list /proc/" + std::to_string(gone) + "/task: process not found"},
        {"more processes than the bound", [](TaskScope& s) { s.max_processes = 0; }, "more than 0 processes to look at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Put back after each case, so that the second does not inherit the dead pid of the first.
        const auto kept = state->task_scope;
        console.reset();
        c.change(state->task_scope);
        console = std::make_unique<testing::ConsoleUnderTest>(state);
        quarvel::testing::CapturedEvents events;
        auto page = console->get("/approvals");
        EXPECT_EQ(page.status, 403u);
        EXPECT_NE(page.body.find(msg_unknown), std::string::npos) << page.body;
        // Nothing is known of the peer, so the line has the reason in place of a pid and uid.
        EXPECT_EQ(events.err_lines("AGENT_LOCAL_CONSOLE_REFUSED "),
                  std::vector<std::string>{"AGENT_LOCAL_CONSOLE_REFUSED peer=unknown path=/approvals error=" + c.error});
        console.reset();
        state->task_scope = kept;
        console = std::make_unique<testing::ConsoleUnderTest>(state);
    }
    // With the scope restored the same request is served, so the refusals came from the changes
    // alone.
    EXPECT_EQ(console->get("/approvals").status, 200u);
}

}  // namespace
}  // namespace quarvel::agent
