#include "quarvel/testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace quarvel::testing {

namespace {

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::abort();
}

std::vector<std::string> build_environment(const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    if (!options.clean_env) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text(*entry);
            auto eq = text.find('=');
            if (eq == std::string::npos) continue;
            env[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    for (const auto& name : options.unset_env) env.erase(name);
    for (const auto& [name, value] : options.set_env) env[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
    std::chrono::milliseconds kill_after{};
    std::thread collector;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string out, err;
    bool streams_closed = false;
    bool stop_collecting = false;

    void collect(int out_fd, int err_fd, int in_fd, std::string input) {
        std::size_t written = 0;
        if (in_fd >= 0 && input.empty()) {
            ::close(in_fd);
            in_fd = -1;
        }
        while (out_fd >= 0 || err_fd >= 0) {
            pollfd fds[3];
            int n = 0;
            int out_i = -1, err_i = -1, in_i = -1;
            if (out_fd >= 0) { out_i = n; fds[n++] = {out_fd, POLLIN, 0}; }
            if (err_fd >= 0) { err_i = n; fds[n++] = {err_fd, POLLIN, 0}; }
            if (in_fd >= 0) { in_i = n; fds[n++] = {in_fd, POLLOUT, 0}; }
            int ready = ::poll(fds, static_cast<nfds_t>(n), 50);
            {
                std::lock_guard lock(mutex);
                if (stop_collecting) break;
            }
            if (ready <= 0) continue;
            auto drain = [&](int& fd, std::string& sink) {
                char buffer[4096];
                ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got > 0) {
                    std::lock_guard lock(mutex);
                    sink.append(buffer, static_cast<std::size_t>(got));
                    changed.notify_all();
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    ::close(fd);
                    fd = -1;
                }
            };
            if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) drain(out_fd, out);
            if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) drain(err_fd, err);
            if (in_i >= 0 && fds[in_i].revents != 0) {
                ssize_t put = ::write(in_fd, input.data() + written, input.size() - written);
                if (put > 0) written += static_cast<std::size_t>(put);
                if (put < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
                if (written >= input.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
            }
        }
        for (int fd : {out_fd, err_fd, in_fd})
            if (fd >= 0) ::close(fd);
        std::lock_guard lock(mutex);
        streams_closed = true;
        changed.notify_all();
    }
};

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const ProcessOptions& options)
    : impl_(std::make_unique<Impl>()) {
    impl_->kill_after = options.kill_after;
    std::vector<std::string> argv_texts{program.string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = build_environment(options);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    std::string cwd = options.cwd ? options.cwd->string() : std::string();

    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0)
        die("ChildProcess: pipe2");

    pid_t pid = ::fork();
    if (pid < 0) die("ChildProcess: fork");
    if (pid == 0) {
        // Own process group, so the destructor can end grandchildren as well.
        ::setpgid(0, 0);
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            const char msg[] = "ChildProcess: chdir failed\n";
            (void)!::write(2, msg, sizeof msg - 1);
            ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        const char msg[] = "ChildProcess: execve failed\n";
        (void)!::write(2, msg, sizeof msg - 1);
        ::_exit(127);
    }
    impl_->pid = pid;
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    // A child that exits early must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    impl_->collector = std::thread([impl = impl_.get(), o = out_pipe[0], e = err_pipe[0], i = in_pipe[1],
                                    input = options.stdin_data]() mutable { impl->collect(o, e, i, std::move(input)); });
}

ChildProcess::~ChildProcess() {
    if (!impl_->reaped && impl_->pid > 0) {
        ::kill(-impl_->pid, SIGKILL);
        ::kill(impl_->pid, SIGKILL);
        ::waitpid(impl_->pid, &impl_->status, 0);
        impl_->reaped = true;
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop_collecting = true;
    }
    if (impl_->collector.joinable()) impl_->collector.join();
}

int ChildProcess::pid() const { return impl_->pid; }

void ChildProcess::send_signal(int signal) {
    if (!impl_->reaped) ::kill(impl_->pid, signal);
}

std::string ChildProcess::out_so_far() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->out;
}

std::string ChildProcess::err_so_far() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->err;
}

bool ChildProcess::wait_for_output(std::string_view text, bool on_stderr, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] {
        const std::string& sink = on_stderr ? impl_->err : impl_->out;
        return sink.find(text) != std::string::npos || impl_->streams_closed;
    }) && (on_stderr ? impl_->err : impl_->out).find(text) != std::string::npos;
}

ProcessResult ChildProcess::wait() {
    auto deadline = std::chrono::steady_clock::now() + impl_->kill_after;
    while (!impl_->reaped) {
        pid_t got = ::waitpid(impl_->pid, &impl_->status, WNOHANG);
        if (got == impl_->pid) {
            impl_->reaped = true;
            break;
        }
        if (got < 0 && errno != EINTR) die("ChildProcess: waitpid");
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "ChildProcess: pid %d still running after the safety limit; killing it\n", impl_->pid);
            ::kill(-impl_->pid, SIGKILL);
            ::kill(impl_->pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        // Output still buffered in the pipes arrives shortly; a grandchild holding the pipes
        // open must not block the test for long.
        std::unique_lock lock(impl_->mutex);
        impl_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->streams_closed; });
        impl_->stop_collecting = true;
    }
    if (impl_->collector.joinable()) impl_->collector.join();

    ProcessResult result;
    if (WIFEXITED(impl_->status)) result.exit_code = WEXITSTATUS(impl_->status);
    if (WIFSIGNALED(impl_->status)) result.signal = WTERMSIG(impl_->status);
    std::lock_guard lock(impl_->mutex);
    result.out = impl_->out;
    result.err = impl_->err;
    return result;
}

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    ChildProcess child(program, args, options);
    return child.wait();
}

std::filesystem::path agent_binary() {
    const char* path = std::getenv("QUARVEL_AGENT_BIN");
    if (path == nullptr || *path == '\0') {
        std::fprintf(stderr, "QUARVEL_AGENT_BIN is not set; run the tests through ctest\n");
        std::abort();
    }
    return path;
}

ProcessResult run_agent(const std::vector<std::string>& args, const ProcessOptions& options) {
    return run_process(agent_binary(), args, options);
}

}  // namespace quarvel::testing
