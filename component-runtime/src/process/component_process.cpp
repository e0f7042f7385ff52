// A started component process: the thread that reads its lines, writing a request to it within
// a deadline, one call with its timeout, and ending the process and what it left.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "../utf8.hpp"
#include "line_channel.hpp"
#include "quarvel/component_runtime/process.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/platform/io.hpp"
#include "quarvel/platform/paths.hpp"

namespace quarvel::component_runtime {
namespace fs = std::filesystem;
namespace api = component_api;
using platform::FileDescriptor;
using platform::os_error_text;

namespace {

constexpr std::size_t reader_buffer_size = 8192;
// One response line, and all lines waiting unread, are bounded by the same size as a request
// line on the component's side and a Gateway answer on the agent's: a result beyond it could
// not travel on to the Gateway anyway, and a component that writes without end must not
// grow the agent's memory until the call's time limit.
constexpr std::size_t max_response_line = std::size_t{16} << 20;
// How long a child whose output ended may take to become waitable.
constexpr std::chrono::milliseconds exit_grace{100};

// Reads the child's stdout line by line into the channel until end of stream, a read error,
// or a wake-up from the host. The wake-up matters when a process that left the group still
// holds the pipe open: the host must not wait for it.
void read_lines(FileDescriptor stdout_fd, int wake_fd, detail::LineChannel& channel) {
    std::string pending;
    char buffer[reader_buffer_size];
    auto send_line = [&](std::string line) {
        if (line.size() > max_response_line + 1) {  // the bound is for the text before the line feed
            channel.send({true, "response line exceeds " + std::to_string(max_response_line) + " bytes"});
            return false;
        }
        if (!detail::is_valid_utf8(line)) {
            channel.send({true, std::string(detail::invalid_utf8_message)});
            return false;
        }
        if (!channel.send({false, std::move(line)})) {
            channel.send({true, "unread component output exceeds " + std::to_string(max_response_line) + " bytes"});
            return false;
        }
        return true;
    };
    while (true) {
        pollfd fds[2] = {{stdout_fd.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            channel.send({true, os_error_text(errno)});
            break;
        }
        if (fds[1].revents) break;
        ssize_t n = ::read(stdout_fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            channel.send({true, os_error_text(errno)});
            break;
        }
        if (n == 0) {
            // A last line without its line feed still counts as a line.
            if (!pending.empty()) send_line(std::move(pending));
            break;
        }
        // Only the bytes just read can hold a new line feed: searching the whole pending text
        // again would make one long line cost quadratic time.
        std::size_t searched = pending.size();
        pending.append(buffer, static_cast<std::size_t>(n));
        bool stop = false;
        std::size_t start = 0, newline = pending.find('\n', searched);
        for (; newline != std::string::npos; newline = pending.find('\n', start)) {
            if (!send_line(pending.substr(start, newline + 1 - start))) {
                stop = true;
                break;
            }
            start = newline + 1;
        }
        if (stop) break;
        pending.erase(0, start);
        if (pending.size() > max_response_line) {
            channel.send({true, "response line exceeds " + std::to_string(max_response_line) + " bytes"});
            break;
        }
    }
    stdout_fd.reset();
    channel.close();
}

// Writes everything before the deadline; a child that closed its stdin gives EPIPE instead of
// killing the agent with SIGPIPE. The descriptor is non-blocking, so a child that never reads
// cannot hold the calling thread past the call's limit.
struct WriteFailure {
    bool timed_out = false;
    std::string text;
};

Result<void, WriteFailure> write_to_child(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline,
                                          std::chrono::nanoseconds limit) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    int error = 0;
    bool timed_out = false;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            error = errno;
            break;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) {
            timed_out = true;
            break;
        }
        pollfd out{fd, POLLOUT, 0};
        int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
        if (::poll(&out, 1, wait_ms) < 0 && errno != EINTR) {
            error = errno;
            break;
        }
    }
    if (error == EPIPE) {
        // Consume the SIGPIPE raised for this thread before unblocking it again.
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (timed_out) return fail(WriteFailure{true, "timed out after " + format_duration_compact(limit)});
    if (error != 0) return fail(WriteFailure{false, os_error_text(error)});
    return {};
}

struct ExitState {
    bool exited = false;
    std::optional<int> code;  // none when a signal ended the child
};


}  // namespace

struct ComponentProcess::Impl {
    fs::path component_dir;
    fs::path entrypoint;
    pid_t pid = -1;
    pid_t keeper = -1;
    FileDescriptor life;    // closing it ends the call: the keeper kills the child's whole tree
    FileDescriptor status;  // the keeper's reports
    FileDescriptor stdin_fd;
    FileDescriptor wake_read;
    FileDescriptor wake_write;
    std::shared_ptr<detail::LineChannel> channel = std::make_shared<detail::LineChannel>(max_response_line);
    std::thread reader;
    std::optional<ExitState> exit;    // set once the keeper reported the child's end
    std::optional<ExitState> reaped;  // set once the keeper has been waited for

    // Whether the child has exited, without waiting. The keeper reaps it and reports; its
    // group and the processes below it stay until the call ends.
    Result<ExitState> peek_exit() {
        if (reaped) return *reaped;
        while (!exit) {
            KeeperReport report;
            const ssize_t n = ::read(status.get(), &report, sizeof report);
            if (n == static_cast<ssize_t>(sizeof report)) {
                if (report.kind == KeeperReport::Exited)
                    exit = ExitState{true, WIFEXITED(report.value) ? std::optional<int>(WEXITSTATUS(report.value))
                                                                   : std::nullopt};
            } else if (n == 0) {
                exit = ExitState{true, std::nullopt};  // the keeper is gone, and the child with it
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                break;
            } else {
                return fail(os_error_text(n < 0 ? errno : EIO));
            }
        }
        return exit.value_or(ExitState{});
    }
};

ComponentProcess::ComponentProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ComponentProcess::ComponentProcess(ComponentProcess&&) noexcept = default;
ComponentProcess& ComponentProcess::operator=(ComponentProcess&& other) noexcept {
    if (this != &other) {
        terminate_best_effort();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
ComponentProcess::~ComponentProcess() { terminate_best_effort(); }

const fs::path& ComponentProcess::component_dir() const { return impl_->component_dir; }
const fs::path& ComponentProcess::entrypoint() const { return impl_->entrypoint; }
pid_t ComponentProcess::pid() const { return impl_->pid; }

Result<ComponentProcess, ProcessHostError> ComponentProcess::spawn_from_manifest_with_env(
    const fs::path& component_dir, const ComponentManifest& manifest, const ExtraEnv& extra_env,
    const SpawnRetry& retry, const std::optional<WriteFence>& fence) {
    auto valid = manifest.validate();
    if (!valid) return fail(ProcessHostError::invalid_manifest(valid.error()));

    auto resolved_dir = platform::canonical_path(component_dir);
    if (!resolved_dir)
        return fail(ProcessHostError::canonicalize_root(component_dir, resolved_dir.error().message()));
    fs::path dir = std::move(*resolved_dir);
    std::error_code ec;
    auto dir_status = fs::status(dir, ec);
    if (ec) return fail(ProcessHostError::inspect_root(os_error_text(ec)));
    if (!fs::is_directory(dir_status)) return fail(ProcessHostError::root_not_directory(dir));

    fs::path joined = dir / manifest.entrypoint;
    auto resolved_entrypoint = platform::canonical_path(joined);
    if (!resolved_entrypoint)
        return fail(ProcessHostError::canonicalize_entrypoint(joined, resolved_entrypoint.error().message()));
    fs::path entrypoint = std::move(*resolved_entrypoint);
    if (!platform::path_within(entrypoint, dir)) return fail(ProcessHostError::entrypoint_outside_root(entrypoint, dir));
    auto entry_status = fs::status(entrypoint, ec);
    if (ec) return fail(ProcessHostError::inspect_entrypoint(os_error_text(ec)));
    if (!fs::is_regular_file(entry_status)) return fail(ProcessHostError::entrypoint_not_file(entrypoint));

    auto impl = std::make_unique<Impl>();
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return fail(ProcessHostError::spawn(entrypoint, os_error_text(errno)));
    impl->wake_read = FileDescriptor(wake[0]);
    impl->wake_write = FileDescriptor(wake[1]);

    auto child = spawn_component(entrypoint, dir, extra_env, retry, fence);
    if (!child) {
        auto error = std::move(child).error();
        if (error.fence) return fail(ProcessHostError::write_fence(std::move(error.text)));
        return fail(ProcessHostError::spawn(entrypoint, std::move(error.text)));
    }
    impl->component_dir = std::move(dir);
    impl->entrypoint = std::move(entrypoint);
    impl->pid = child->pid;
    impl->keeper = child->keeper_pid;
    impl->life = FileDescriptor(child->life_fd);
    impl->status = FileDescriptor(child->status_fd);
    impl->stdin_fd = FileDescriptor(child->stdin_fd);
    try {
        impl->reader = std::thread([fd = FileDescriptor(child->stdout_fd), wake_fd = impl->wake_read.get(),
                                    channel = impl->channel]() mutable { read_lines(std::move(fd), wake_fd, *channel); });
    } catch (const std::system_error&) {
        abort_with("failed to spawn thread");
    }
    return ComponentProcess(std::move(impl));
}

Result<api::ResponseEnvelope, ProcessHostError> ComponentProcess::call_with_timeout(api::RequestEnvelope request,
                                                                                     std::chrono::nanoseconds limit) {
    auto state = impl_->peek_exit();
    if (!state) return fail(ProcessHostError::wait(state.error()));
    if (state->exited) return fail(ProcessHostError::exited(state->code));

    std::string request_id = request.request_id;
    auto line = encode_request(request);
    if (!line) return fail(ProcessHostError::rpc(std::move(line).error()));
    if (!impl_->stdin_fd.valid()) return fail(ProcessHostError::write_request(os_error_text(EBADF)));
    // A limit beyond a century waits as if unbounded, without overflowing the clock. The limit
    // bounds the whole call: writing the request and waiting for its answer.
    constexpr std::chrono::nanoseconds longest = std::chrono::hours(24 * 365 * 100);
    auto deadline = std::chrono::steady_clock::now() + std::min(std::max(limit, std::chrono::nanoseconds(0)), longest);
    auto written = write_to_child(impl_->stdin_fd.get(), *line, deadline, limit);
    if (!written) {
        // A request cut short leaves the child reading half a line: it is no use any more.
        if (written.error().timed_out) terminate_best_effort();
        return fail(ProcessHostError::write_request(std::move(written).error().text));
    }

    detail::ChannelItem item;
    switch (impl_->channel->receive_until(deadline, item)) {
        case detail::LineChannel::Receive::Timeout:
            terminate_best_effort();
            return fail(ProcessHostError::response_timeout(limit));
        case detail::LineChannel::Receive::Disconnected:
            return fail(disconnected_error());
        case detail::LineChannel::Receive::Item:
            break;
    }
    if (item.is_error) {
        terminate_best_effort();
        return fail(ProcessHostError::read_response(std::move(item.text)));
    }
    auto response = decode_response(item.text);
    if (!response) {
        terminate_best_effort();
        return fail(ProcessHostError::rpc(std::move(response).error()));
    }
    if (response->request_id != request_id) {
        terminate_best_effort();
        return fail(ProcessHostError::request_id_mismatch(std::move(request_id), std::move(response->request_id)));
    }
    return std::move(*response);
}

ProcessHostError ComponentProcess::disconnected_error() {
    // An exiting child closes its output a moment before it can be waited for; give it that
    // moment so an exit is not misreported as a closed stream.
    auto grace_end = std::chrono::steady_clock::now() + exit_grace;
    auto state = impl_->peek_exit();
    while (state && !state->exited && std::chrono::steady_clock::now() < grace_end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state = impl_->peek_exit();
    }
    if (!state) return ProcessHostError::wait(state.error());
    if (state->exited) return ProcessHostError::exited(state->code);
    return ProcessHostError::stdout_closed();
}

void ComponentProcess::terminate_best_effort() {
    if (!impl_) return;
    Impl& p = *impl_;
    if (!p.reaped && p.keeper > 0) {
        // The keeper kills the child's group and every process below the child, wherever it
        // went, reaps them and exits: once it is reaped, nothing of the call is left.
        auto state = p.peek_exit();
        p.life.reset();
        while (::waitpid(p.keeper, nullptr, 0) < 0 && errno == EINTR) {
        }
        p.reaped = state && state->exited ? *state : ExitState{true, std::nullopt};
    }
    p.stdin_fd.reset();
    if (p.reader.joinable()) {
        if (p.wake_write.valid()) {
            char wake = 1;
            [[maybe_unused]] ssize_t n = ::write(p.wake_write.get(), &wake, 1);
        }
        p.reader.join();
    }
}

}  // namespace quarvel::component_runtime
