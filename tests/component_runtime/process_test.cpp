/*
 * Exercises the host side of a component process with real children on Linux: spawning from a
 * manifest, one request and one answer over stdin and stdout, and the killing of whatever the
 * component started. A test installs a component in a temporary root, usually the shared test
 * program steered by a JSON behaviour, spawns it, calls it with a time limit, and then checks the
 * answer or error and which pids are left. Between host and component stands a keeper process,
 * which reaps the component and its descendants and ends them when the host lets go or dies. Later
 * tests cover the checks made before a spawn, the retry on a busy executable and the format of
 * durations in messages.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "quarvel/component_runtime/process.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "quarvel/testing/test_component.hpp"

namespace quarvel::component_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using component_api::ComponentRequest;
using component_api::ComponentResponse;
using component_api::RequestEnvelope;
using Json = nlohmann::json;
using Kind = ProcessHostError::Kind;

// An upper bound for answers that should come at once; never waited out on success.
constexpr auto generous = std::chrono::nanoseconds(20s);

ComponentManifest manifest_of(const fs::path& dir) {
    auto manifest = ComponentManifest::parse(testing::read_file(dir / "component.json"));
    if (!manifest) ADD_FAILURE() << manifest.error().message();
    return *manifest;
}

// The default id matches the one in the expected messages below. Tests that send two requests pass
// ids of their own so that the answers can be told apart.
RequestEnvelope request(std::string id = "component:t1", Json arguments = Json{{"x", 1}}) {
    return RequestEnvelope{component_api::ComponentApiVersion::current(), std::move(id),
                           ComponentRequest::execute("run", std::move(arguments))};
}

ComponentProcess spawn(const fs::path& dir, const ExtraEnv& env = {}) {
    auto process = ComponentProcess::spawn_from_manifest_with_env(dir, manifest_of(dir), env);
    if (!process) {
        // The fatal gtest assertions work only in functions returning void, so the failure is
        // recorded by hand. With no process to return, the test program then has to stop.
        ADD_FAILURE() << process.error().message();
        std::abort();
    }
    return std::move(*process);
}

// A process counts as gone once it no longer exists or is only a zombie left for init.
bool gone(pid_t pid) {
    // The kernel's stat line has the form "pid (command) state ...". A single read is enough,
    // because the state letter comes early and the command name is short.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // A process reaped between the open and the read fails the read (ESRCH): it is gone.
    if (n <= 0) return true;
    const std::string content(buffer, static_cast<std::size_t>(n));
    // The command name may itself contain spaces and parentheses, so the search is for the last
    // ')'. In "42 (a) b) Z 1" that is the one after b, and two characters on stands the state, Z
    // for a zombie. The size check keeps a truncated line from being read past its end.
    auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

// SIGKILL is delivered asynchronously: wait (bounded) for the kernel to finish the kill.
bool all_gone(const std::vector<pid_t>& pids) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        bool every = true;
        for (pid_t pid : pids) every = every && gone(pid);
        if (every) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Returns an empty list if the file does not exist yet, which lets callers poll it while the
// component starts. Pids may be separated by spaces or line feeds.
std::vector<pid_t> read_pids(const fs::path& file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// Blocks (bounded) until the child has exited and been reaped; its keeper tells the host first.
void wait_for_exit(pid_t pid) {
    // A zombie keeps its /proc entry until it is reaped, so this is stricter than gone(). After
    // ten seconds it returns without reporting anything, and the caller's own checks have to
    // notice.
    const fs::path entry = "/proc/" + std::to_string(pid);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         fs::exists(entry) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(2ms);
}

TEST(ComponentProcess, ExchangesOneRequestWithTheComponent) {
    testing::TestComponentRoot components;
    fs::path request_file = components.scratch("request.txt");
    // The behaviour tells the test program which variables to report back and where to save the
    // request line it reads.
    fs::path dir = components.install("files", {{"env", {"QUARVEL_TEST_EXTRA", "HOME"}},
                                                {"request_file", request_file.string()}});
    auto process = spawn(dir, {{"QUARVEL_TEST_EXTRA", "extra-value"}});
    EXPECT_EQ(process.component_dir(), fs::canonical(dir));
    EXPECT_EQ(process.entrypoint(), fs::canonical(dir / "component"));

    auto response = process.call_with_timeout(request("component:t1", Json{{"path", "a b"}}), generous);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->request_id, "component:t1");
    const auto* executed = response->payload.as_executed();
    ASSERT_NE(executed, nullptr);
    EXPECT_EQ(executed->result["action"], "run");
    // The result echoes what the component saw, so these checks cover the child's side: its
    // arguments, its working directory, which is the canonical component directory, and its
    // environment, which is the inherited one plus the extra entries.
    EXPECT_EQ(executed->result["arguments"], (Json{{"path", "a b"}}));
    EXPECT_EQ(executed->result["cwd"], fs::canonical(dir).string());
    EXPECT_EQ(executed->result["env"]["QUARVEL_TEST_EXTRA"], "extra-value");
    const char* home = std::getenv("HOME");
    EXPECT_EQ(executed->result["env"]["HOME"], home ? Json(home) : Json(nullptr));  // inherited
    // The saved bytes must equal the encoder's output, final line feed included, so the host adds
    // nothing around the line.
    EXPECT_EQ(testing::read_file(request_file), *encode_request(request("component:t1", Json{{"path", "a b"}})));
    // Leading a group of its own lets the component be signalled together with its descendants
    // without hitting the test program.
    EXPECT_EQ(getpgid(process.pid()), process.pid());  // leads its own group

    pid_t pid = process.pid();
    process.terminate_best_effort();
    // No polling here: once terminate returns, the child must already be dead.
    EXPECT_TRUE(gone(pid));
    process.terminate_best_effort();  // a second time does nothing
}

// An error reported by the component is still a successful call. The host's own error type is kept
// for failures of the exchange, and the component's error arrives as a payload.
TEST(ComponentProcess, ReturnsErrorAndHealthAnswersAsResponses) {
    struct Case {
        Json behaviour;
        ComponentResponse expected;
    };
    std::vector<Case> cases = {
        {Json::parse(R"({"respond":"error","error":{"code":"busy","message":"try later","retryable":true}})"),
         ComponentResponse::error({"busy", "try later", true})},
        {Json::parse(R"({"respond":"health","state":"unhealthy"})"),
         ComponentResponse{ComponentResponse::Healthy{component_api::ComponentHealth::Unhealthy}}},
        {Json::parse(R"({"respond":"executed","result":[1,2]})"), ComponentResponse::executed(Json{1, 2})},
    };
    for (const auto& c : cases) {
        testing::TestComponentRoot components;
        auto process = spawn(components.install("files", c.behaviour));
        auto response = process.call_with_timeout(request(), generous);
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(response->payload, c.expected) << c.behaviour.dump();
    }
}

TEST(ComponentProcess, ReportsEachFailedCallAndKillsWhereItMust) {
    struct Case {
        Json behaviour;
        // Only the hanging component runs into its limit, so it alone gets a short one. The others
        // fail for their own reason long before the generous limit.
        std::chrono::nanoseconds limit;
        Kind kind;
        std::string message;
        bool killed;  // the host kills the child at once
    };
    // A child is killed when its output can no longer be trusted to match a request: no answer in
    // time, a line that does not decode, another id or an overlong line. The line limit is
    // 16777216 bytes, that is 16 * 1024 * 1024, and it stops a component that sends no line feed
    // from filling the host's memory. A child that exited by itself reports its code as Some(3),
    // and one that only closed its stdout is left running.
    std::vector<Case> cases = {
        {{{"respond", "hang"}}, 200ms, Kind::ResponseTimeout, "component response timed out after 200ms", true},
        {{{"respond", "garbage"}}, generous, Kind::Rpc,
         "component RPC failed: decode component RPC response: syntax error while parsing value - invalid literal; "
         "last read: 'th' at line 1 column 2",
         true},
        {{{"respond", "wrong_id"}}, generous, Kind::RequestIdMismatch,
         "component response request id mismatch: expected component:t1, got component:t1-other", true},
        {{{"respond", "raw"},
          {"raw", R"({"api_version":{"major":2,"minor":0},"request_id":"{request_id}","payload":{"status":"shutdown"}})"}},
         generous, Kind::Rpc,
         "component RPC failed: component API version rejected: unsupported component API major version 2", true},
        {{{"respond", "invalid_utf8"}}, generous, Kind::ReadResponse,
         "read component RPC response: stream did not contain valid UTF-8", true},
        {{{"respond", "exit"}, {"exit_code", 3}}, generous, Kind::Exited, "component process exited with code Some(3)",
         false},
        {{{"respond", "close_stdout"}}, generous, Kind::StdoutClosed, "component stdout closed before a response arrived",
         false},
        {{{"respond", "endless_line"}}, generous, Kind::ReadResponse,
         "read component RPC response: response line exceeds 16777216 bytes", true},
    };
    for (const auto& c : cases) {
        testing::TestComponentRoot components;
        auto process = spawn(components.install("files", c.behaviour));
        auto response = process.call_with_timeout(request(), c.limit);
        ASSERT_FALSE(response) << c.behaviour.dump();
        EXPECT_EQ(response.error().kind(), c.kind) << c.behaviour.dump();
        EXPECT_EQ(response.error().message(), c.message);
        if (c.killed) {
            // The kill is complete when the failed call returns, so the check needs no waiting.
            EXPECT_TRUE(gone(process.pid())) << c.behaviour.dump();
            // The host is done with this child: a later call names the kill.
            auto again = process.call_with_timeout(request(), generous);
            ASSERT_FALSE(again);
            // A process ended by a signal has no exit code, hence None where a normal exit shows
            // Some with its number.
            EXPECT_EQ(again.error().message(), "component process exited with code None");
        } else if (c.kind == Kind::StdoutClosed) {
            EXPECT_FALSE(gone(process.pid()));  // not killed by the call
        }
    }
}

TEST(ComponentProcess, ARefusedRequestWritesNothingAndLongLinesArriveWhole) {
    testing::TestComponentRoot components;
    fs::path request_file = components.scratch("request.txt");
    // Far longer than the pipe and the reader's buffer, so the line arrives in many reads.
    std::string big(3 * 1024 * 1024 + 17, 'x');
    auto process = spawn(components.install("files", {{"request_file", request_file.string()}, {"result", big}}));

    // The refused request has its own id, t0, so an answer to it could not pass for the answer to
    // t1.
    RequestEnvelope refused = request("component:t0");
    refused.api_version = {1, 1};
    auto rejected = process.call_with_timeout(refused, generous);
    ASSERT_FALSE(rejected);
    // The version is checked while encoding, before a byte is written. The process therefore stays
    // usable, and the same object serves the next call.
    EXPECT_EQ(rejected.error().kind(), Kind::Rpc);
    EXPECT_EQ(rejected.error().message(),
              "component RPC failed: component API version rejected: unsupported component API minor version 1");

    // The component reads its first line only: had the refused request been written, it would
    // have answered that one.
    auto response = process.call_with_timeout(request("component:t1"), generous);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->request_id, "component:t1");
    EXPECT_EQ(testing::read_file(request_file), *encode_request(request("component:t1")));
    ASSERT_NE(response->payload.as_executed(), nullptr);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values, about three megabytes
    // each, if they differed.
    EXPECT_TRUE(response->payload.as_executed()->result == big);
}

TEST(ComponentProcess, ExitBeforeTheRequestIsReportedWithoutWriting) {
    testing::TestComponentRoot components;
    auto process = spawn(components.install("files", {{"exit_before_read", 1}}));
    // Without this wait the call could race with the exit and see a broken pipe or a closed stdout
    // instead of the exit code.
    wait_for_exit(process.pid());
    auto response = process.call_with_timeout(request(), generous);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), Kind::Exited);
    EXPECT_EQ(response.error().exit_code(), std::optional<int>(1));
    EXPECT_EQ(response.error().message(), "component process exited with code Some(1)");
}

TEST(ComponentProcess, AClosedStdinIsAWriteErrorNotASignal) {
    testing::TestComponentRoot components;
    fs::path dir = components.install("files", {{"close_stdin", true}});
    // Only the child held the read end of its stdin; its stderr line says it has closed it.
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    // The child inherits whatever stderr is at the moment of the spawn. The pipe is put in its
    // place just for that long, and the saved descriptor brings the old one back before any check
    // can print.
    int saved = dup(STDERR_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    auto process = spawn(dir);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The test must not keep a write end itself; otherwise the read loop below could not see end
    // of file if the child died without a word, and would block.
    close(err_pipe[1]);
    std::string said;
    char byte;
    while (said.find('\n') == std::string::npos && read(err_pipe[0], &byte, 1) == 1) said.push_back(byte);
    // This line proves that the read end is closed before the call starts. Earlier than that, the
    // small request would fit into the pipe and the write would succeed.
    ASSERT_EQ(said, "stdin closed\n");
    close(err_pipe[0]);

    auto response = process.call_with_timeout(request(), generous);
    ASSERT_FALSE(response);
    // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process.
    // Getting an error value back shows that the host is shielded from it.
    EXPECT_EQ(response.error().kind(), Kind::WriteRequest);
    EXPECT_EQ(response.error().message(), "write component RPC request: Broken pipe (os error 32)");
}

TEST(ComponentProcess, AChildThatNeverReadsCannotHoldTheWriteBeyondTheLimit) {
    testing::TestComponentRoot components;
    auto process = spawn(components.install("files", {{"never_read", true}}));
    // Far more than a pipe holds, so the write has to wait for a reader that never comes.
    auto response = process.call_with_timeout(request("component:t1", Json{{"x", std::string(4 << 20, 'x')}}), 200ms);
    ASSERT_FALSE(response);
    // The limit covers the write as well as the wait for the answer. 4 << 20 is 4194304
    // characters, while a Linux pipe holds 65536 bytes by default, so the call is stuck in the
    // write, and the kind is WriteRequest rather than ResponseTimeout.
    EXPECT_EQ(response.error().kind(), Kind::WriteRequest);
    EXPECT_EQ(response.error().message(), "write component RPC request: timed out after 200ms");
    EXPECT_TRUE(gone(process.pid()));
}

TEST(ComponentProcess, LeavesNoProcessOfTheGroupBehind) {
    struct Case {
        std::string what;
        Json behaviour;
        // Ends the process in the way the case describes. It returns void because the fatal
        // assertions inside need that; such an assertion leaves only the lambda, and the checks in
        // the loop still run.
        std::function<void(ComponentProcess&)> end;
    };
    std::vector<Case> cases = {
        {"terminate after an answer", {{"respond", "executed"}},
         [](ComponentProcess& p) {
             ASSERT_TRUE(p.call_with_timeout(request(), generous));
             p.terminate_best_effort();
         }},
        {"timeout", {{"respond", "hang"}},
         [](ComponentProcess& p) {
             auto r = p.call_with_timeout(request(), 200ms);
             ASSERT_FALSE(r);
             EXPECT_EQ(r.error().kind(), Kind::ResponseTimeout);
         }},
        {"drop after the child itself exited", {{"exit_before_read", 0}},
         [](ComponentProcess& p) {
             wait_for_exit(p.pid());
             // The local object takes over the process and is destroyed when the lambda returns.
             // Without the move, the process would live on in the loop until after the pids have
             // been checked.
             ComponentProcess dropped = std::move(p);
         }},
    };
    for (const auto& c : cases) {
        testing::TestComponentRoot components;
        fs::path pid_file = components.scratch("pids");
        // A copy, because the cases are const and the path of the pid file is known only once this
        // case has its root.
        Json behaviour = c.behaviour;
        behaviour["grandchildren"] = 2;
        behaviour["pid_file"] = pid_file.string();
        auto process = spawn(components.install("files", behaviour));
        // Read before the end function runs, since one of the cases moves the process away.
        pid_t child = process.pid();
        // The grandchildren are recorded before the component reads anything; a slow start
        // (a sanitizer build) must not let the 200 ms case kill it before that.
        for (auto until = std::chrono::steady_clock::now() + 10s;
             read_pids(pid_file).size() < 2 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        c.end(process);
        std::vector<pid_t> pids = read_pids(pid_file);
        // Both grandchildren must have been recorded. With an empty list the check below would
        // pass without having watched them.
        ASSERT_EQ(pids.size(), 2u) << c.what;
        pids.push_back(child);
        EXPECT_TRUE(all_gone(pids)) << c.what;
    }
}

// A component that leaves processes outside its group and session: a shell started with
// setsid, and that shell's own child. Its pid and theirs are appended to `pid_file`; it answers
// nothing.
fs::path install_escaping_component(const testing::TestComponentRoot& components, const fs::path& pid_file) {
    // The installed program is replaced by a shell script that leaves exactly three pids in the
    // file: its own, then the detached shell's and that shell's sleep. The detached shell receives
    // the file's path as $0, and its wait keeps it alive as the parent of the sleep. Its streams
    // go to /dev/null so that it does not hold the component's pipes open. The last line keeps the
    // component itself running in the foreground. The path stands between single quotes, so it
    // must not contain one.
    fs::path dir = components.install("files");
    fs::remove(dir / "component");
    std::ofstream(dir / "component") << "#!/bin/sh\n"
                                     << "echo $$ >> '" << pid_file.string() << "'\n"
                                     << "setsid sh -c 'sleep 600 & echo $$ $! >> \"$0\"; wait; true' '"
                                     << pid_file.string() << "' </dev/null >/dev/null 2>&1 &\n"
                                     << "sh -c 'sleep 600; true'\n";
    // A file newly written by a stream has no execute permission, and the spawn would be refused
    // with "Permission denied".
    fs::permissions(dir / "component", fs::perms::owner_all);
    return dir;
}

// Returns whatever is there after ten seconds, possibly fewer than count, so the callers assert
// the size themselves.
std::vector<pid_t> wait_for_pids(const fs::path& pid_file, std::size_t count) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         read_pids(pid_file).size() < count && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(2ms);
    return read_pids(pid_file);
}

// Whatever ends the call, nothing the component started is left, wherever it went: out of
// the group, into a session of its own, orphaned to the keeper. A process in the session of
// its own, its child, and the component itself are watched.
TEST(ComponentProcess, LeavesNothingTheComponentStartedBehindHoweverTheCallEnds) {
    struct Case {
        std::string what;
        bool host_killed;  // the host itself dies by SIGKILL mid-call
        std::chrono::milliseconds limit;
    };
    // A limit of 0ms is not passed to a call: it means that no call is made and the process object
    // is just dropped.
    const std::vector<Case> cases = {
        {"the call's limit", false, 300ms},
        {"dropped without an answer", false, 0ms},
        {"the host killed", true, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TestComponentRoot components;
        const fs::path pid_file = components.scratch("pids");
        const fs::path dir = install_escaping_component(components, pid_file);
        if (c.host_killed) {
            // The fork plays the host, so that it can be killed without taking the test program
            // along. SIGKILL lets no destructor run in it, which leaves the cleanup to the keeper
            // alone.
            const pid_t host = ::fork();
            ASSERT_GE(host, 0);
            if (host == 0) {
                auto process = ComponentProcess::spawn_from_manifest_with_env(dir, manifest_of(dir), {});
                // The limit of an hour makes sure that the call is still waiting when the kill
                // arrives.
                if (process) (void)process->call_with_timeout(request(), std::chrono::hours(1));
                // The forked copy must not return into the test runner. _Exit ends it without
                // running destructors or exit handlers that belong to the parent's test.
                std::_Exit(0);
            }
            // Collected before the kill, so that the component has started everything by then. The
            // size is asserted only after the host is dead and reaped, so a failure here leaves no
            // forked host running.
            const auto pids = wait_for_pids(pid_file, 3);
            ::kill(host, SIGKILL);
            ::waitpid(host, nullptr, 0);
            ASSERT_EQ(pids.size(), 3u);
            // Nothing in this process waits for the keeper of the killed host, so the pids have to
            // be polled, unlike in the cases below.
            EXPECT_TRUE(all_gone(pids));
            continue;
        }
        std::vector<pid_t> pids;
        {
            // The inner block destroys the process before the pids are checked, and that
            // destruction is the event under test in the case without a call.
            auto process = spawn(dir);
            pids = wait_for_pids(pid_file, 3);
            if (c.limit > 0ms) {
                auto response = process.call_with_timeout(request(), c.limit);
                ASSERT_FALSE(response);
                EXPECT_EQ(response.error().kind(), Kind::ResponseTimeout);
            }
        }
        ASSERT_EQ(pids.size(), 3u);
        // The host returns once its keeper has reaped them all: no wait needed.
        for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
    }
}

TEST(ComponentProcess, InheritsNoDescriptorBesidesItsStandardStreams) {
    testing::TestComponentRoot components;
    // As Asio opens its sockets: without close-on-exec. Above 3, the keeper's channel.
    const int null = ::open("/dev/null", O_RDONLY);
    // F_DUPFD returns the lowest free descriptor from 10 upwards and leaves close-on-exec off, so
    // a plain fork and exec would pass it on. It stays open until the answer has arrived; closed
    // before the spawn, it would prove nothing.
    const int agents = ::fcntl(null, F_DUPFD, 10);
    ::close(null);
    ASSERT_GE(agents, 0);
    auto process = spawn(components.install("files", {{"probe_fd", agents}}));
    auto response = process.call_with_timeout(request(), generous);
    ::close(agents);
    ASSERT_TRUE(response) << response.error().message();
    const auto* executed = response->payload.as_executed();
    ASSERT_NE(executed, nullptr);
    EXPECT_EQ(executed->result["probe_fd_open"], false);
}

TEST(ComponentProcess, ComponentStderrGoesToTheAgentsStderr) {
    testing::TestComponentRoot components;
    fs::path captured = components.scratch("stderr.txt");
    int saved = dup(STDERR_FILENO);
    int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);
    {
        auto process = spawn(components.install("files", {{"stderr", "component diagnostics\n"}}));
        auto response = process.call_with_timeout(request(), generous);
        // Not a fatal assertion: returning from here would leave the test program's stderr
        // pointing at the file.
        EXPECT_TRUE(response);
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    // Read only after the block has ended the component, so its output is complete. The exact
    // comparison also shows that the host writes nothing of its own to stderr.
    EXPECT_EQ(testing::read_file(captured), "component diagnostics\n");
}

TEST(SpawnFromManifest, ChecksTheDirectoryAndEntrypointFirst) {
    struct Case {
        std::string what;
        // Prepares the component and returns the directory to start plus the expected message.
        std::function<std::pair<fs::path, std::string>(testing::TestComponentRoot&)> setup;
        Kind kind;
    };
    // The cases follow the order of the checks: directory, entrypoint path, then the start itself.
    // A missing directory is reported as it was given, since it cannot be resolved, while later
    // messages use canonical paths. Here an entrypoint outside the root and one that is not a file
    // are separate kinds, whereas discovery has one message for both.
    std::vector<Case> cases = {
        {"missing directory",
         [](testing::TestComponentRoot& c) {
             fs::path dir = c.root() / "files";
             return std::pair{dir, "canonicalize component root " + dir.string() + ": No such file or directory (os error 2)"};
         },
         Kind::CanonicalizeRoot},
        {"directory is a file",
         [](testing::TestComponentRoot& c) {
             fs::path dir = c.root() / "files";
             testing::write_file(dir, "x");
             return std::pair{dir, "component root is not a directory: " + fs::canonical(dir).string()};
         },
         Kind::RootNotDirectory},
        {"entrypoint link outside the directory",
         [](testing::TestComponentRoot& c) {
             fs::path dir = c.install("files");
             fs::rename(dir / "component", c.scratch("outside"));
             fs::create_symlink(c.scratch("outside"), dir / "component");
             return std::pair{dir, "component entrypoint resolves outside root " + fs::canonical(c.scratch("outside")).string() +
                                       ": " + fs::canonical(dir).string()};
         },
         Kind::EntrypointOutsideRoot},
        {"entrypoint is a directory",
         [](testing::TestComponentRoot& c) {
             fs::path dir = c.install("files");
             fs::remove(dir / "component");
             fs::create_directory(dir / "component");
             return std::pair{dir, "component entrypoint is not a file: " + fs::canonical(dir / "component").string()};
         },
         Kind::EntrypointNotFile},
        {"missing entrypoint",
         [](testing::TestComponentRoot& c) {
             fs::path dir = c.install("files");
             fs::remove(dir / "component");
             return std::pair{dir, "canonicalize component entrypoint " + (fs::canonical(dir) / "component").string() +
                                       ": No such file or directory (os error 2)"};
         },
         Kind::CanonicalizeEntrypoint},
        {"entrypoint not executable",
         [](testing::TestComponentRoot& c) {
             fs::path dir = c.install("files");
             fs::remove(dir / "component");
             testing::write_file(dir / "component", "#!/bin/sh\n");
             // With no execute bit set, the exec fails with error 13. The path checks have passed
             // by then, so the failure comes back from the child as a Spawn error.
             fs::permissions(dir / "component", fs::perms::owner_read | fs::perms::owner_write);
             return std::pair{dir, "spawn component entrypoint " + fs::canonical(dir / "component").string() +
                                       ": Permission denied (os error 13)"};
         },
         Kind::Spawn},
    };
    for (const auto& c : cases) {
        testing::TestComponentRoot components;
        auto [dir, expected] = c.setup(components);
        // The manifest is built in memory and not read from the directory, because in some cases
        // the directory does not exist or is a file.
        auto manifest = ComponentManifest::parse(testing::test_component_manifest("files").dump());
        ASSERT_TRUE(manifest);
        auto process = ComponentProcess::spawn_from_manifest_with_env(dir, *manifest, {});
        ASSERT_FALSE(process) << c.what;
        EXPECT_EQ(process.error().kind(), c.kind) << c.what;
        EXPECT_EQ(process.error().message(), expected) << c.what;
    }

    auto invalid = *ComponentManifest::parse(testing::test_component_manifest("files").dump());
    // The entrypoint is changed after parsing, so the parser's check no longer covers it. The
    // spawn has to validate the manifest again and not rely on where it came from.
    invalid.entrypoint = "../component";
    testing::TestComponentRoot components;
    auto refused = ComponentProcess::spawn_from_manifest_with_env(components.install("files"), invalid, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "component manifest is invalid: component entrypoint must be a safe relative path");

    // The path is never cut short at a NUL byte: "component" exists, but is not what was named.
    auto with_nul = *ComponentManifest::parse(testing::test_component_manifest("files").dump());
    with_nul.entrypoint = std::string("component\0x", 11);
    testing::TestComponentRoot other;
    fs::path dir = other.install("files");
    auto not_started = ComponentProcess::spawn_from_manifest_with_env(dir, with_nul, {});
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().kind(), Kind::InvalidManifest);
    EXPECT_EQ(not_started.error().message(),
              "component manifest is invalid: component entrypoint must be a safe relative path");
}

TEST(SpawnComponent, RetriesAnExecutableThatIsStillBeingWritten) {
    testing::TestComponentRoot components;
    fs::path dir = components.install("files");
    // A private copy: holding the shared program open for writing would disturb other tests.
    fs::remove(dir / "component");
    fs::copy_file(testing::test_component_program(), dir / "component");
    fs::path entrypoint = dir / "component";

    // Linux refuses to execute a file that is open for writing, with error 26. Holding this
    // descriptor stands for an installer that has not finished.
    int writer = open(entrypoint.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    std::vector<std::chrono::milliseconds> sleeps;
    SpawnRetry retry;
    // The injected sleep records the delay and returns at once, so the test controls what happens
    // between attempts and spends no real time. Attempts one and two find the file busy, the
    // second wait closes the writer, and attempt three succeeds, which gives two delays of 10ms.
    retry.sleep = [&](std::chrono::milliseconds delay) {
        sleeps.push_back(delay);
        if (sleeps.size() == 2) close(writer);  // the installer finishes during the second wait
    };
    auto child = spawn_component(entrypoint, dir, {}, retry);
    ASSERT_TRUE(child) << child.error().text;
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{10ms, 10ms}));
    // Ending the call: the keeper kills the child and exits.
    close(child->life_fd);
    // spawn_component hands out raw descriptors and a keeper pid, so the test does what a process
    // object would otherwise do: close life_fd, reap the keeper, then close the rest. Once the
    // keeper has exited the child must already be gone.
    waitpid(child->keeper_pid, nullptr, 0);
    EXPECT_TRUE(gone(child->pid));
    close(child->stdin_fd);
    close(child->stdout_fd);
    close(child->status_fd);

    writer = open(entrypoint.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    std::size_t waits = 0;
    // This time nothing closes the writer during the waits, so the file stays busy until the
    // retries run out.
    retry.sleep = [&](std::chrono::milliseconds) { ++waits; };
    auto busy = spawn_component(entrypoint, dir, {}, retry);
    close(writer);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text, "Text file busy (os error 26)");
    EXPECT_FALSE(busy.error().fence);
    // The waits lie between attempts, with none after the last, so eight waits mean nine attempts.
    EXPECT_EQ(waits, 8u);  // nine attempts in all
}

TEST(FormatDurationCompact, UsesTheLargestFittingUnit) {
    // The value is written in the largest unit that leaves at least 1 before the point, with
    // trailing zeros dropped: 2500ms becomes 2.5s, while 500ms stays in milliseconds. One second
    // and one nanosecond needs all nine decimals, and zero falls through to the smallest unit.
    std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {30s, "30s"}, {2500ms, "2.5s"}, {500ms, "500ms"}, {1500us, "1.5ms"}, {10us, "10µs"},
        {7ns, "7ns"}, {0ns, "0ns"},     {1s + 1ns, "1.000000001s"}, {2s, "2s"},
    };
    for (const auto& [duration, text] : cases) EXPECT_EQ(format_duration_compact(duration), text);
}

}  // namespace
}  // namespace quarvel::component_runtime
