// Starting the child below a keeper. The host forks the keeper; the keeper makes itself the
// reaper of the child's orphans, starts the child in a process group of its own with piped
// stdin and stdout, inherited stderr and the component directory as working directory, and
// waits: for the child's exit, which it reports, for a request to keep a process past the
// call, and for the end of the call, when it kills the child's group and every process below
// it, wherever it went, and exits. The end of the call is the host closing the life pipe, or
// the host dying however it dies, so nothing a call started outlives its host.
//
// The keeper is forked from a multi-threaded process and never executes another program, so
// it uses system calls only: no allocation, no locks, no C++ library.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "landlock.hpp"
#include "quarvel/component_runtime/process.hpp"
#include "quarvel/component_runtime/process_tree.hpp"
#include "quarvel/platform/io.hpp"

extern char** environ;

namespace quarvel::component_runtime {
namespace {

using platform::FileDescriptor;
using platform::os_error_text;

// The descriptor number of the keeper's channel in the child.
constexpr int channel_fd_in_child = 3;
// Processes one call may ask to keep past its end.
constexpr std::size_t max_kept = 64;

// Both ends of a close-on-exec pipe.
struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

Result<Pipe> make_pipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// The agent's own life line: the write end stays open in the agent until it dies, so a
// process kept past its call (and given the read end) sees end of file when the agent is gone.
// Keepers close the write end at once. A process forked from the agent without exec makes a
// line of its own and drops its parent's, whose end it must not delay.
struct AgentLife {
    pid_t owner = -1;
    int read = -1;
    int write = -1;
};

AgentLife agent_life() {
    static std::mutex guard;
    static AgentLife life;
    std::lock_guard lock(guard);
    if (life.owner != ::getpid()) {
        if (life.owner != -1) {
            ::close(life.read);
            ::close(life.write);
        }
        int ends[2];
        life = ::pipe2(ends, O_CLOEXEC) == 0 ? AgentLife{::getpid(), ends[0], ends[1]} : AgentLife{};
    }
    return life;
}

// The agent's environment with the extra pairs added; an extra pair replaces a variable of
// the same name.
std::vector<std::string> child_environment(const ExtraEnv& extra_env) {
    std::set<std::string> replaced;
    for (const auto& [name, value] : extra_env) replaced.insert(name);
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (replaced.count(std::string(entry.substr(0, entry.find('='))))) continue;
        entries.emplace_back(entry);
    }
    for (const auto& [name, value] : extra_env) entries.push_back(name + "=" + value);
    return entries;
}

// Everything the keeper needs, prepared before the fork.
struct Launch {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* working_dir;
    pid_t host;
    int child_stdin;     // read end, for the child
    int child_stdout;    // write end, for the child
    int life;            // read end; end of file ends the call
    int status;          // write end of the reports
    int channel;         // the keeper's end of the channel
    int child_channel;   // the child's end
    int agent_life;      // read end of the agent's life line, handed to kept processes
    int fence;           // the write fence's ruleset, or -1 for none
};

// Why the child never reached its program: the errno, and whether the fence refused.
struct ChildFailure {
    std::int32_t fence = 0;
    std::int32_t error = 0;
};

void report(int fd, KeeperReport::Kind kind, std::int32_t value) {
    const KeeperReport record{kind, value};
    while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
    }
}

// Closes every descriptor but those listed.
void keep_only(int* keep, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i)  // insertion sort: a handful of entries
        for (std::size_t j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
    unsigned next = 3;
    for (std::size_t i = 0; i < count; ++i) {
        if (keep[i] < 0 || static_cast<unsigned>(keep[i]) < next) continue;
        if (static_cast<unsigned>(keep[i]) > next) ::close_range(next, static_cast<unsigned>(keep[i]) - 1, 0);
        next = static_cast<unsigned>(keep[i]) + 1;
    }
    ::close_range(next, ~0U, 0);
}

void default_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &action, nullptr);
}

// In the child, between fork and exec. The fence goes on first: no step after it, nor anything
// the program starts, can take it off.
[[noreturn]] void become_child(const Launch& l, int exec_error) {
    ChildFailure failure{};
    if (l.fence >= 0 && (failure.error = detail::enter_write_fence(l.fence)) != 0) {
        failure.fence = 1;
        while (::write(exec_error, &failure, sizeof failure) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    default_signals();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    // Dies with its keeper, should anyone kill the keeper.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // Above every descriptor the moves below write to, so none is overwritten first.
    const int in = ::fcntl(l.child_stdin, F_DUPFD_CLOEXEC, 10);
    const int out = ::fcntl(l.child_stdout, F_DUPFD_CLOEXEC, 10);
    const int chan = ::fcntl(l.child_channel, F_DUPFD_CLOEXEC, 10);
    const int err = ::fcntl(exec_error, F_DUPFD_CLOEXEC, 10);
    if (in < 0 || out < 0 || chan < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(chan, channel_fd_in_child) < 0 || ::dup3(err, 4, O_CLOEXEC) < 0)
        failure.error = errno;
    // Nothing else reaches the component or the commands it starts: not a descriptor some
    // library of the agent's opened without close-on-exec, such as the console's listener
    // (nor the fence's ruleset).
    if (failure.error == 0) ::close_range(5, ~0U, 0);
    if (failure.error == 0 && ::chdir(l.working_dir) != 0) failure.error = errno;
    if (failure.error == 0) {
        ::execve(l.program, l.argv, l.envp);
        failure.error = errno;
    }
    const int error_fd = err >= 0 ? 4 : exec_error;
    while (::write(error_fd, &failure, sizeof failure) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Answers one request to keep a process past the call: its pid in, one byte and the agent's
// life line out (no descriptor when the list is full).
void serve_keep(int channel, pid_t* kept, std::size_t& kept_count, int agent_life) {
    pid_t pid = 0;
    const ssize_t n = ::recv(channel, &pid, sizeof pid, MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(sizeof pid) || pid <= 1) return;
    char ok = 0;
    iovec data{&ok, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (kept_count < max_kept && agent_life >= 0) {
        kept[kept_count++] = pid;
        ok = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &agent_life, sizeof(int));
    }
    while (::sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void keep(const Launch& l) {
    default_signals();
    // A keeper ends only when its call does: a signal meant for the agent (a terminal's, a
    // stray TERM) must not leave the call's processes behind.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT}) ::sigaction(sig, &ignore, nullptr);
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &child_signal, nullptr);
    ::setpgid(0, 0);
    // Not the agent's own output: a reader waiting for its end must not wait for us.
    if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        if (null > STDERR_FILENO) ::close(null);
    }
    int keep_fds[] = {l.child_stdin, l.child_stdout, l.life,         l.status,
                      l.channel,     l.child_channel, l.agent_life, l.fence};
    keep_only(keep_fds, std::size(keep_fds));
    const int signals = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0 || !become_subreaper()) {
        report(l.status, KeeperReport::SpawnFailed, errno);
        ::_exit(0);
    }
    // The host died before we got here: nothing to start.
    if (::getppid() != l.host) ::_exit(0);

    int exec_error[2];
    if (::pipe2(exec_error, O_CLOEXEC) != 0) {
        report(l.status, KeeperReport::SpawnFailed, errno);
        ::_exit(0);
    }
    const pid_t child = ::fork();
    if (child == 0) become_child(l, exec_error[1]);
    const int fork_error = errno;
    ::close(exec_error[1]);
    for (int fd : {l.child_stdin, l.child_stdout, l.child_channel, l.fence})
        if (fd >= 0) ::close(fd);
    if (child < 0) {
        report(l.status, KeeperReport::SpawnFailed, fork_error);
        ::_exit(0);
    }
    ChildFailure failure;
    ssize_t got;
    do got = ::read(exec_error[0], &failure, sizeof failure); while (got < 0 && errno == EINTR);
    ::close(exec_error[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        report(l.status, failure.fence ? KeeperReport::FenceFailed : KeeperReport::SpawnFailed, failure.error);
        ::_exit(0);
    }
    report(l.status, KeeperReport::Started, child);

    pid_t kept[max_kept];
    std::size_t kept_count = 0;
    bool child_reaped = false;
    for (bool open = true; open;) {
        pollfd fds[3] = {{l.life, POLLIN, 0}, {signals, POLLIN, 0}, {l.channel, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) {
            signalfd_siginfo info;
            while (::read(signals, &info, sizeof info) > 0) {
            }
            // Orphans that reached us are reaped as they end. The child's end is reported
            // before it is reaped, so once it is gone the host can learn of it.
            for (;;) {
                siginfo_t info{};
                if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
                if (info.si_pid == child) {
                    child_reaped = true;
                    report(l.status, KeeperReport::Exited,
                           info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status & 0x7f);
                }
                while (::waitpid(info.si_pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }
        if (fds[2].revents & POLLIN) serve_keep(l.channel, kept, kept_count, l.agent_life);
        if (fds[2].revents & (POLLHUP | POLLERR)) fds[2].fd = -1;
        if (fds[0].revents) {
            char byte;
            const ssize_t n = ::read(l.life, &byte, 1);
            open = n > 0 || (n < 0 && errno == EINTR);
        }
    }
    // The call is over. The group goes first, at once: while the child is unreaped its pid
    // names only its own group.
    if (!child_reaped) ::kill(-child, SIGKILL);
    end_descendants(kept, kept_count);
    ::_exit(0);
}

}  // namespace

Result<SpawnedChild, SpawnError> spawn_component(const std::filesystem::path& executable,
                                                 const std::filesystem::path& working_dir, const ExtraEnv& extra_env,
                                                 const SpawnRetry& retry, const std::optional<WriteFence>& fence) {
    // Built before the fork, with whatever it takes; the child only enters it.
    FileDescriptor ruleset;
    if (fence) {
        auto built = detail::build_write_fence(*fence);
        if (!built) return fail(SpawnError{true, std::move(built).error()});
        ruleset = std::move(*built);
    }
    auto os_failure = [](int error) { return SpawnError{false, os_error_text(error)}; };
    std::string program = executable.string();
    std::string directory = working_dir.string();
    std::vector<char*> argv = {program.data(), nullptr};
    std::vector<std::string> env_entries = child_environment(extra_env);
    std::vector<char*> envp;
    envp.reserve(env_entries.size() + 1);
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const AgentLife life_line = agent_life();

    for (unsigned retries = 0;; ++retries) {
        // Close-on-exec, so no other child started meanwhile inherits these ends.
        auto made_in = make_pipe();
        if (!made_in) return fail(SpawnError{false, std::move(made_in).error()});
        auto in_pipe = std::move(*made_in);
        // The host writes requests without blocking, so a child that never reads cannot hold
        // the calling thread past its limit. Only the agent's end changes.
        if (int flags = ::fcntl(in_pipe.write.get(), F_GETFL);
            flags < 0 || ::fcntl(in_pipe.write.get(), F_SETFL, flags | O_NONBLOCK) != 0)
            return fail(os_failure(errno));
        auto out_pipe = make_pipe(), life = make_pipe(), status = make_pipe();
        for (auto* made : {&out_pipe, &life, &status})
            if (!*made) return fail(SpawnError{false, std::move(*made).error()});
        int channel[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) return fail(os_failure(errno));
        FileDescriptor keeper_channel(channel[0]), child_channel(channel[1]);

        const Launch launch{program.c_str(),      argv.data(),          envp.data(),         directory.c_str(),
                            ::getpid(),           in_pipe.read.get(),   out_pipe->write.get(), life->read.get(),
                            status->write.get(),  keeper_channel.get(), child_channel.get(), life_line.read,
                            ruleset.get()};
        const pid_t keeper = ::fork();
        if (keeper < 0) return fail(os_failure(errno));
        if (keeper == 0) keep(launch);
        // Only the keeper and the child hold these now.
        in_pipe.read.reset();
        out_pipe->write.reset();
        life->read.reset();
        status->write.reset();
        keeper_channel.reset();
        child_channel.reset();

        KeeperReport first;
        ssize_t got;
        do got = ::read(status->read.get(), &first, sizeof first); while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(sizeof first) && first.kind == KeeperReport::Started) {
            if (int flags = ::fcntl(status->read.get(), F_GETFL); flags >= 0)
                ::fcntl(status->read.get(), F_SETFL, flags | O_NONBLOCK);
            return SpawnedChild{first.value, in_pipe.write.release(), out_pipe->read.release(),
                                keeper,      life->write.release(),   status->read.release()};
        }
        life->write.reset();
        while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
        }
        const int error = got == static_cast<ssize_t>(sizeof first) ? first.value : ECHILD;
        if (got == static_cast<ssize_t>(sizeof first) && first.kind == KeeperReport::FenceFailed)
            return fail(SpawnError{true, fmt::format("enter the fence: {}", os_error_text(error))});
        // The executable may still be open for writing by whoever just installed it.
        if (error == ETXTBSY && retries < retry.max_retries) {
            if (retry.sleep)
                retry.sleep(retry.delay);
            else
                std::this_thread::sleep_for(retry.delay);
            continue;
        }
        return fail(os_failure(error));
    }
}

}  // namespace quarvel::component_runtime
