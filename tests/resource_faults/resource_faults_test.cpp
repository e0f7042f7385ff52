// The shipped agent, unchanged, while its machine runs short: a state directory on a file
// system that fills up or turns read-only under it, a low open-file limit, a component root
// that changes while tasks run, and a wall clock that jumps. In each the agent goes on (or
// stops with a clear message), loses no outcome, and settles every task it was offered with
// exactly one recorded outcome or a refusal, as the Gateway's books show.
//
// The file systems are mounted in the test's own mount namespace (run-isolated gives each test
// process one), so nothing outside the test sees them.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/gateway_books.hpp"
#include "quarvel/testing/notify_socket.hpp"
#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "quarvel/testing/test_component.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::GatewayBooks;
using State = testing::GatewayBooks::State;

constexpr const char* connect_path = quarvel::gateway::path::connect.data();
constexpr const char* heartbeat_path = quarvel::gateway::path::heartbeat.data();

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A mount in the test's own namespace, taken away again when the object goes.
class Mount {
public:
    Mount(const char* source, fs::path target, const char* type, unsigned long flags, const char* data)
        : target_(std::move(target)) {
        if (::mount(source, target_.c_str(), type, flags, data) != 0) error_ = std::strerror(errno);
    }
    ~Mount() {
        if (error_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // "" when mounted.
    const std::string& error() const { return error_; }
    // Turns the mount read-only (as a kernel does after I/O errors) or writable again; "" when done.
    std::string remount(bool read_only) const {
        unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
        if (::mount(nullptr, target_.c_str(), nullptr, flags, nullptr) != 0) return std::strerror(errno);
        return "";
    }

private:
    fs::path target_;
    std::string error_;
};

// A bind mount of `source` at `target`, read-only.
std::string bind_read_only(const fs::path& source, const fs::path& target, std::unique_ptr<Mount>& mount) {
    mount = std::make_unique<Mount>(source.c_str(), target, nullptr, MS_BIND, nullptr);
    if (!mount->error().empty()) return mount->error();
    // A bind mount takes its own flags only on a remount.
    if (::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return std::strerror(errno);
    return "";
}

// Appends to `file` until the file system has no byte left; returns the errno that stopped it.
int fill(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const std::string chunk(64 * 1024, 'x');
    int stopped = 0;
    for (std::size_t size = chunk.size(); size > 0 && stopped == 0;) {
        if (::write(fd, chunk.data(), size) < 0) {
            if (errno != ENOSPC) stopped = errno;
            size /= 2;  // the last pages fill with smaller writes
        }
    }
    ::close(fd);
    return stopped == 0 ? ENOSPC : stopped;
}

// Every file in the journal and the quarantine, and every temporary file in the state
// directory: what a settled agent leaves behind, which should be nothing.
std::vector<std::string> journal_and_temporaries(const fs::path& state) {
    std::vector<std::string> found;
    for (const char* dir : {"", "pending-completions", "completion-quarantine"}) {
        std::error_code ec;
        for (fs::directory_iterator it(state / dir, ec), end; !ec && it != end; it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (*dir != '\0' || name.find(".vavu") != std::string::npos) found.push_back(std::string(dir) + "/" + name);
        }
    }
    return found;
}

// Waits, as a safety net of `limit`, for `path` to exist.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class ResourceFaults : public ::testing::Test {
protected:
    testing::TempDir root;
    fs::path state = root / "quarvel-next/agent";
    testing::TestComponentRoot components;
    fs::path gates = components.scratch("gates");
    std::unique_ptr<testing::FakeGateway> gw = testing::FakeGateway::at_dedicated_origin();
    GatewayBooks books{*gw, "dev-faults"};

    // A "process" component whose every call says it started and then waits to be released.
    void SetUp() override {
        fs::create_directories(gates);
        components.install("process", held_behaviour(), process_manifest());
    }

    static json process_manifest() {
        auto manifest = testing::test_component_manifest("process");
        manifest["capabilities"] = {"process.execute"};
        manifest["actions"] = {{{"name", "exec"}, {"tool", "process.exec"}, {"capability", "process.execute"}}};
        return manifest;
    }
    json held_behaviour() const {
        return {{"touch_file", (gates / "started-{task_key}").string()},
                {"wait_for_file", (gates / "release-{task_key}").string()}};
    }

    testing::ProcessOptions options(const std::map<std::string, std::string>& extra = {}) const {
        testing::ProcessOptions o;
        o.clean_env = true;
        o.set_env = {{"QUARVEL_VAVU_AGENT_STATE_DIR", state.string()},
                     {"QUARVEL_VAVU_AGENT_NAMESPACE", "quarvel-next-staging"},
                     {"QUARVEL_VAVU_COMPONENT_ROOT", components.root().string()},
                     {"QUARVEL_VAVU_MAX_INFLIGHT", "8"},
                     {"QUARVEL_VAVU_PROCESS_CONCURRENCY", "4"},
                     {"QUARVEL_VAVU_ADAPTIVE_CAPACITY", "off"},
                     {"HOSTNAME", "box-faults"}};
        for (const auto& [name, value] : extra) o.set_env[name] = value;
        o.cwd = root.path();
        o.kill_after = 180s;
        return o;
    }

    // `run` of the shipped agent; `launcher` (e.g. prlimit and its arguments) execs it.
    std::unique_ptr<ChildProcess> start_agent(const std::map<std::string, std::string>& env = {},
                                              std::vector<std::string> launcher = {}) const {
        std::vector<std::string> args = {"run", "--gateway", testing::dedicated_origin(), "--token", "T"};
        fs::path program = testing::agent_binary();
        if (!launcher.empty()) {
            args.insert(args.begin(), program.string());
            args.insert(args.begin(), launcher.begin() + 1, launcher.end());
            program = launcher.front();
        }
        return std::make_unique<ChildProcess>(program, args, options(env));
    }

    static json echo(const std::string& id) {
        return {{"task_id", id}, {"tool", "agent.echo"}, {"arguments", {{"task", id}}}, {"idempotency_key", "k-" + id}};
    }
    // A component task that runs until release(id).
    static json held(const std::string& id) {
        return {{"task_id", id},
                {"tool", "process.exec"},
                {"arguments", {{"command", "true"}, {"timeout_ms", 120000}}},
                {"idempotency_key", "k-" + id}};
    }
    bool started(const std::string& id) const { return wait_for_file(gates / ("started-" + id)); }
    // Waits, as a safety net, until the journal holds no record: a delivered outcome's file
    // goes only after the Gateway has booked it.
    bool journal_empty() const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::error_code ec;
        while (!fs::is_empty(state / "pending-completions", ec) && ec != std::errc::no_such_file_or_directory) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    void release(const std::string& id) const { testing::write_file(gates / ("release-" + id), ""); }

    // Stops the agent with SIGTERM and checks it drained to status 0; returns its output.
    testing::ProcessResult stop(ChildProcess& agent) const {
        agent.send_signal(SIGTERM);
        auto result = agent.wait();
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return result;
    }

    // Every task whose id starts with `prefix` is recorded as expected, no outcome was
    // recorded twice with different content, and the journal is empty.
    void expect_books(const std::string& prefix, const std::map<std::string, State>& expected) const {
        EXPECT_EQ(books.violations(), std::vector<std::string>{});
        std::map<std::string, std::string> states, wanted;
        for (const auto& [id, task] : books.tasks())
            if (id.starts_with(prefix)) states[id] = testing::state_name(task.state);
        for (const auto& [id, s] : expected) wanted[id] = testing::state_name(s);
        EXPECT_EQ(states, wanted);
        EXPECT_EQ(journal_and_temporaries(state), std::vector<std::string>{});
    }
};

// Every reconnection of one process waited its backoff first: a fault that ends sessions
// must not make the agent hammer the Gateway.
void expect_no_reconnect_without_backoff(const std::string& err, std::size_t connects) {
    EXPECT_LE(connects, occurrences(err, "AGENT_RECONNECT_BACKOFF ") + 1) << err;
}

TEST_F(ResourceFaults, AStateFileSystemThatFillsOrTurnsReadOnlyLosesNoOutcome) {
    struct Fault {
        const char* name;
        // Imposes the fault on the state file system, or lifts it; "" when done.
        std::function<std::string(Mount& fs, const fs::path& mountpoint)> impose, lift;
        const char* store_error;    // storing a finished task's outcome
        const char* history_error;  // recording a new session before its first acceptance
        const char* remove_error;   // removing a delivered outcome's file, when that fails
    };
    const Fault faults[] = {
        {"full",
         [](Mount&, const fs::path& at) {
             int error = fill(at / "filler");
             return error == ENOSPC ? std::string() : std::strerror(error);
         },
         [](Mount&, const fs::path& at) {
             fs::remove(at / "filler");
             return std::string();
         },
         "encode pending completion journal: No space left on device (os error 28)",
         "encode Agent session history: No space left on device (os error 28)", nullptr},
        {"read-only", [](Mount& fs, const fs::path&) { return fs.remount(true); },
         [](Mount& fs, const fs::path&) { return fs.remount(false); },
         "secure pending completion directory: Read-only file system (os error 30)",
         "create Agent session history: Read-only file system (os error 30)",
         "remove pending completion journal: Read-only file system (os error 30)"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        // The isolation check wants the state under a "quarvel-next" directory.
        const auto mountpoint = root.make_subdir(std::string(fault.name) + "/quarvel-next");
        Mount tmpfs("tmpfs", mountpoint, "tmpfs", 0, "size=512k,mode=0700");
        ASSERT_EQ(tmpfs.error(), "");
        state = mountpoint / "agent";
        const std::string t = std::string(fault.name) + "-t";
        const std::size_t connects_before = gw->count(connect_path);
        gw->respond(heartbeat_path, {200, ""});

        auto agent = start_agent();
        ASSERT_TRUE(agent->wait_for_output("AGENT_ONLINE")) << agent->err_so_far();
        books.add_task(echo(t + "1"));
        ASSERT_TRUE(books.wait_for_state(t + "1", State::Completed)) << agent->err_so_far();
        books.add_task(held(t + "2"));
        ASSERT_TRUE(started(t + "2")) << agent->err_so_far();
        ASSERT_TRUE(journal_empty()) << agent->err_so_far();
        const auto sessions_before_fault = books.sessions();

        // A task that finishes under the fault: its outcome cannot be stored yet; the agent
        // says why, keeps it and goes on.
        ASSERT_EQ(fault.impose(tmpfs, mountpoint), "");
        release(t + "2");
        ASSERT_TRUE(agent->wait_for_output("AGENT_COMPLETION_STORE_DEFERRED task_id=" + t + "2 attempt=1 retry_ms=100 "
                                           "error=" + fault.store_error,
                                           true, 60s))
            << agent->err_so_far();

        // A new session cannot record itself before its first acceptance, so its offer stays
        // with the Gateway. The session that accepted the held task ends at its next heartbeat
        // if the failure did not end it already.
        const std::string first_session = books.tasks().at(t + "2").session;
        gw->respond_with(heartbeat_path, [first_session](const testing::RecordedRequest& request) {
            return request.json["session_id"] == first_session ? testing::Answer(503, "session ended for the test")
                                                               : testing::Answer(200, "");
        });
        ASSERT_TRUE(books.wait_for([&](const GatewayBooks& b) { return b.sessions() > sessions_before_fault; }, 60s));
        books.add_task(echo(t + "3"));
        ASSERT_TRUE(agent->wait_for_output(std::string("Agent task channel lost: ") + fault.history_error, true, 60s))
            << agent->err_so_far();
        EXPECT_EQ(books.state_of(t + "3"), State::Queued);
        // Nothing half-written is left to hold the file system's last bytes.
        for (const auto& name : journal_and_temporaries(state)) EXPECT_EQ(name.find(".vavu"), std::string::npos) << name;

        // With the fault lifted, the kept outcome is stored and delivered, and the offer is
        // taken and delivered.
        ASSERT_EQ(fault.lift(tmpfs, mountpoint), "");
        ASSERT_TRUE(books.wait_for_state(t + "2", State::Completed, 60s)) << agent->err_so_far();
        ASSERT_TRUE(books.wait_for_state(t + "3", State::Completed, 90s)) << agent->err_so_far();
        ASSERT_TRUE(journal_empty()) << agent->err_so_far();

        // An outcome stored before the fault strikes, whose first post the Gateway refuses, is
        // delivered while the fault holds, exactly once.
        std::atomic<bool> imposed{false};
        std::string impose_error = "not imposed";
        books.refuse_completions(t + "4", 1);
        books.on_request([&](const std::string& what, const testing::RecordedRequest& request) {
            if (what == "completed" && request.json["completed"]["task_id"] == t + "4" && !imposed.exchange(true))
                impose_error = fault.impose(tmpfs, mountpoint);
        });
        books.add_task(echo(t + "4"));
        ASSERT_TRUE(books.wait_for_state(t + "4", State::Completed, 60s)) << agent->err_so_far();
        books.on_request(nullptr);
        ASSERT_EQ(impose_error, "");
        // Its file cannot always go at once; then the agent keeps it and says why.
        if (fault.remove_error) {
            EXPECT_TRUE(agent->wait_for_output(fault.remove_error, true, 30s)) << agent->err_so_far();
        }
        ASSERT_EQ(fault.lift(tmpfs, mountpoint), "");
        ASSERT_TRUE(journal_empty()) << agent->err_so_far();
        const auto result = stop(*agent);
        expect_no_reconnect_without_backoff(result.err, gw->count(connect_path) - connects_before);
        expect_books(t, {{t + "1", State::Completed},
                         {t + "2", State::Completed},
                         {t + "3", State::Completed},
                         {t + "4", State::Completed}});
    }
}

TEST_F(ResourceFaults, AReadOnlyStateDirectoryStopsEnrollAndRunWithTheReason) {
    struct Case {
        const char* name;
        const char* command;
        bool enrolled;  // enrolled before the directory turns read-only
        bool exists;    // the state directory exists (else its parent is read-only)
        const char* err;
    };
    const Case cases[] = {
        {"enroll into a read-only directory", "enroll", false, true,
         "secure Agent state: Read-only file system (os error 30)\n"},
        {"run on an enrolled directory made read-only", "run", true, true,
         "secure Agent state: Read-only file system (os error 30)\n"},
        {"run where the directory cannot be created", "run", false, false,
         "create Agent state: Read-only file system (os error 30)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto base = root.make_subdir(std::string(c.command) + (c.enrolled ? "-enrolled" : "") +
                                           (c.exists ? "" : "-missing") + "/quarvel-next");
        state = base / "agent";
        const std::vector<std::string> args = {c.command, "--gateway", testing::dedicated_origin(), "--token", "T"};
        if (c.enrolled) {
            const auto enrolled = testing::run_agent({"enroll", "--gateway", testing::dedicated_origin(), "--token", "T"},
                                                     options());
            ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
        }
        if (c.exists) fs::create_directories(state);
        const auto before = journal_and_temporaries(state);
        const auto requests_before = gw->requests().size();

        std::unique_ptr<Mount> read_only;
        ASSERT_EQ(bind_read_only(c.exists ? state : base, c.exists ? state : base, read_only), "");
        const auto result = testing::run_agent(args, options());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
        // It stopped before it asked the Gateway anything or touched a file.
        EXPECT_EQ(gw->requests().size(), requests_before);
        EXPECT_EQ(journal_and_temporaries(state), before);
    }
}

TEST_F(ResourceFaults, WithSixtyFourOpenFilesEveryTaskRunsOrFailsWithTheReasonAndNoOutcomeIsLost) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // UBSan's type check reads memory through a pipe of its own; with no descriptor left it
    // reports every checked call as a fault, so only the plain build can judge this case.
    GTEST_SKIP() << "UndefinedBehaviorSanitizer needs a free descriptor";
#endif
#endif
    // Far more at once than 64 descriptors carry: up to 16 component processes with two pipes
    // each, their deliveries and the journal's writes.
    auto agent = start_agent({{"QUARVEL_VAVU_MAX_INFLIGHT", "32"}, {"QUARVEL_VAVU_PROCESS_CONCURRENCY", "16"}},
                             {"/usr/bin/prlimit", "--nofile=64:64", "--"});
    ASSERT_TRUE(agent->wait_for_output("AGENT_ONLINE")) << agent->err_so_far();
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(fmt::format("fd-{:02}", i));
        books.add_task(i % 4 == 0 ? echo(ids.back()) : held(ids.back()));
    }
    // Every held task at once, when all are running or waiting for a process slot.
    EXPECT_TRUE(books.wait_for([](const GatewayBooks& b) {
        for (const auto& [id, task] : b.tasks())
            if (task.state == State::Queued) return false;
        return true;
    }, 60s)) << agent->err_so_far();
    for (const auto& id : ids) release(id);
    EXPECT_TRUE(books.wait_for([](const GatewayBooks& b) { return b.settled(); }, 120s)) << agent->err_so_far();
    const auto result = stop(*agent);

    expect_no_reconnect_without_backoff(result.err, gw->count(connect_path));
    EXPECT_EQ(books.violations(), std::vector<std::string>{}) << result.err;
    EXPECT_EQ(journal_and_temporaries(state), std::vector<std::string>{});
    std::size_t succeeded = 0;
    for (const auto& [id, task] : books.tasks()) {
        SCOPED_TRACE(id);
        ASSERT_EQ(task.state, State::Completed);
        if (task.outcome["status"] == "succeeded") {
            ++succeeded;
            continue;
        }
        // A process that could not start for want of a descriptor fails with the reason.
        EXPECT_EQ(task.outcome["error"]["code"], "component_runtime_error");
        EXPECT_NE(task.outcome["error"]["message"].get<std::string>().find("Too many open files (os error 24)"),
                  std::string::npos)
            << task.outcome;
    }
    std::cout << fmt::format("{} of {} tasks succeeded under 64 descriptors\n", succeeded, ids.size());
}

TEST_F(ResourceFaults, AComponentRootThatChangesWhileTasksRunLeavesNoTaskUnaccountedFor) {
    // Components come and go whole, as a package manager's rename or removal makes them.
    testing::TestComponentRoot staging;
    auto install_live = [&](const std::string& name, const json& behaviour, const json& manifest) {
        staging.install(name, behaviour, manifest);
        fs::rename(staging.root() / name, components.root() / name);
    };
    auto replace_manifest = [&](const std::string& name, const json& manifest) {
        const auto dir = components.root() / name;
        testing::write_file(dir / "component.json.new", manifest.dump(2));
        fs::rename(dir / "component.json.new", dir / "component.json");
    };
    // A second component, under a name whose capability the policy grants.
    auto files = testing::test_component_manifest("filesystem");
    files["capabilities"] = {"fs.read"};
    files["actions"] = {{{"name", "peek"}, {"tool", "files.peek"}, {"capability", "fs.read"}}};
    auto files_task = [](const std::string& id) {
        return json{{"task_id", id}, {"tool", "files.peek"}, {"arguments", json::object()}, {"idempotency_key", "k-" + id}};
    };

    // One component process at a time, so a claimed task can wait for its turn.
    auto agent = start_agent({{"QUARVEL_VAVU_PROCESS_CONCURRENCY", "1"}});
    ASSERT_TRUE(agent->wait_for_output("AGENT_ONLINE")) << agent->err_so_far();

    // A running task is not disturbed by a new version of its manifest, and a component
    // added beside it serves its tool at once.
    books.add_task(held("p-1"));
    ASSERT_TRUE(started("p-1")) << agent->err_so_far();
    auto bumped = process_manifest();
    bumped["version"] = "1.0.1";
    replace_manifest("process", bumped);
    install_live("filesystem", json::object(), files);
    books.add_task(files_task("f-1"));
    ASSERT_TRUE(books.wait_for_state("f-1", State::Accepted)) << agent->err_so_far();
    release("p-1");
    ASSERT_TRUE(books.wait_for_state("f-1", State::Completed)) << agent->err_so_far();
    ASSERT_TRUE(books.wait_for_state("p-1", State::Completed)) << agent->err_so_far();

    // A component taken away after a task was claimed for it: the task fails with the reason.
    books.add_task(held("p-2"));
    ASSERT_TRUE(started("p-2")) << agent->err_so_far();
    books.add_task(held("p-3"));
    ASSERT_TRUE(books.wait_for_state("p-3", State::Accepted)) << agent->err_so_far();
    fs::rename(components.root() / "process", staging.root() / "process-removed");
    release("p-2");
    release("p-3");
    ASSERT_TRUE(books.wait_for_state("p-3", State::Completed)) << agent->err_so_far();
    ASSERT_TRUE(books.wait_for_state("p-2", State::Completed)) << agent->err_so_far();

    // A component installed with a manifest that does not pass: the offer cannot be claimed and
    // the agent cannot describe itself to the Gateway; it says why at every attempt. Repaired,
    // it goes on.
    auto broken = process_manifest();
    broken["version"] = "one";
    install_live("process", held_behaviour(), broken);
    const auto why = "parse component manifest " + (components.root() / "process" / "component.json").string() +
                     ": component version must use MAJOR.MINOR.PATCH\n";
    release("p-4");
    books.add_task(held("p-4"));
    EXPECT_TRUE(agent->wait_for_output("Agent task channel lost: " + why, true)) << agent->err_so_far();
    EXPECT_TRUE(agent->wait_for_output("AGENT_RECONNECT_BACKOFF attempt=2 ", true)) << agent->err_so_far();
    EXPECT_EQ(books.state_of("p-4"), State::Queued);
    replace_manifest("process", process_manifest());
    ASSERT_TRUE(books.wait_for_state("p-4", State::Completed, 60s)) << agent->err_so_far();

    // A tool whose component is gone is refused, not lost.
    fs::remove_all(components.root() / "filesystem");
    books.add_task(files_task("f-2"));
    ASSERT_TRUE(books.wait_for_state("f-2", State::Rejected)) << agent->err_so_far();
    const auto result = stop(*agent);

    EXPECT_NE(result.err.find("\n" + why), std::string::npos) << result.err;  // a failed connection attempt
    expect_no_reconnect_without_backoff(result.err, gw->count(connect_path));
    expect_books("", {{"p-1", State::Completed}, {"f-1", State::Completed}, {"p-2", State::Completed},
                      {"p-3", State::Completed}, {"p-4", State::Completed}, {"f-2", State::Rejected}});
    const auto tasks = books.tasks();
    for (const char* id : {"p-1", "f-1", "p-2", "p-4"}) EXPECT_EQ(tasks.at(id).outcome["status"], "succeeded") << id;
    EXPECT_EQ(tasks.at("p-3").outcome["error"]["code"], "component_runtime_error");
    EXPECT_EQ(tasks.at("p-3").outcome["error"]["message"],
              "start component: canonicalize component root " + (components.root() / "process").string() +
                  ": No such file or directory (os error 2)");
    EXPECT_EQ(tasks.at("f-2").rejection, "unsupported_tool");
}

std::int64_t real_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The wall clock cannot be moved for one process by a time namespace (those move only the
// monotonic and boot clocks), and moving the machine's clock would move everyone's. So the
// agent runs with a preloaded library that shifts every real-time reading by an offset the
// test changes while the agent runs; the monotonic clock, which the loop's timing uses, goes
// on undisturbed, as it does when NTP or a person sets the clock.
TEST_F(ResourceFaults, AWallClockThatJumpsLeavesTheSessionHeartbeatsAndWatchdogGoing) {
    constexpr std::int64_t day_ms = 24 * 3600 * 1000;
    struct Jump {
        const char* name;
        std::int64_t from_ms, to_ms;  // the agent's clock against the real one, before and after
    };
    // Never behind the real time: the test CA was made a moment ago, and TLS would rightly
    // refuse a certificate that is not valid yet.
    const Jump jumps[] = {{"back", day_ms, 0}, {"forward", 0, day_ms}};
    for (const auto& jump : jumps) {
        SCOPED_TRACE(jump.name);
        const auto offset = root / (std::string(jump.name) + "-offset");
        testing::write_file(offset, std::to_string(jump.from_ms));
        testing::NotifySocket notify((root / (std::string(jump.name) + "-notify")).string());
        const auto connects_before = gw->count(connect_path);
        const auto t = std::string(jump.name) + "-";
        // A deadline ten minutes ahead of the real time: met or long gone, by the agent's clock.
        const auto deadline = static_cast<std::uint64_t>(real_now_ms() + 600'000);
        auto with_deadline = [&](const std::string& id) {
            auto task = echo(id);
            task["deadline_ms"] = deadline;
            return task;
        };
        auto expect_deadline_judged = [&](const std::string& id, std::int64_t agent_offset_ms) {
            const auto outcome = books.tasks().at(id).outcome;
            const bool passed = agent_offset_ms > 600'000;
            EXPECT_EQ(passed ? outcome["error"]["code"] : outcome["status"],
                      passed ? "task_deadline_exceeded" : "succeeded")
                << id << " " << outcome;
        };
        // The newest heartbeat's time, against the real one.
        auto heartbeat_offset_ms = [&] {
            return static_cast<std::int64_t>(gw->requests_to(heartbeat_path).back().json["heartbeat"]["timestamp_ms"]) -
                   real_now_ms();
        };

        auto agent = start_agent({{"LD_PRELOAD", QUARVEL_TEST_CLOCK_SHIFT},
                                  {"QUARVEL_TEST_CLOCK_OFFSET_FILE", offset.string()},
                                  {"NOTIFY_SOCKET", notify.name()},
                                  {"WATCHDOG_USEC", "3000000"}});
        ASSERT_TRUE(agent->wait_for_output("AGENT_ONLINE")) << agent->err_so_far();
        books.add_task(with_deadline(t + "before"));
        ASSERT_TRUE(books.wait_for_state(t + "before", State::Completed)) << agent->err_so_far();
        ASSERT_TRUE(gw->wait_for_count(heartbeat_path, gw->count(heartbeat_path) + 2));
        EXPECT_NEAR(static_cast<double>(heartbeat_offset_ms()), static_cast<double>(jump.from_ms), 600'000.0);

        testing::write_file(offset, std::to_string(jump.to_ms));
        // The heartbeats go on, now stamped with the new time; the watchdog goes on being fed;
        // the session is kept, and new work runs.
        ASSERT_TRUE(gw->wait_for_count(heartbeat_path, gw->count(heartbeat_path) + 3)) << agent->err_so_far();
        EXPECT_NEAR(static_cast<double>(heartbeat_offset_ms()), static_cast<double>(jump.to_ms), 600'000.0);
        notify.drain();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(notify.receive(), "WATCHDOG=1") << agent->err_so_far();
        books.add_task(with_deadline(t + "after"));
        ASSERT_TRUE(books.wait_for_state(t + "after", State::Completed)) << agent->err_so_far();
        const auto result = stop(*agent);

        expect_deadline_judged(t + "before", jump.from_ms);
        expect_deadline_judged(t + "after", jump.to_ms);
        EXPECT_EQ(gw->count(connect_path) - connects_before, 1u) << result.err;
        // Progress stamped before a jump back is ahead of the clock, which counts as fresh.
        if (jump.to_ms < jump.from_ms) {
            EXPECT_EQ(result.err.find("AGENT_WATCHDOG_WITHHELD"), std::string::npos) << result.err;
        }
    }
}

}  // namespace
}  // namespace quarvel::agent
