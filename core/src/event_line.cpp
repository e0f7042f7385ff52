#include "quarvel/core/event_line.hpp"

#include <atomic>
#include <cerrno>
#include <string>

#include <unistd.h>

namespace quarvel {
namespace {

std::atomic<int> g_stdout_fd{STDOUT_FILENO};
std::atomic<int> g_stderr_fd{STDERR_FILENO};

int fd_for(EventStream stream) {
    return stream == EventStream::Stdout ? g_stdout_fd.load() : g_stderr_fd.load();
}

}  // namespace

void write_raw(EventStream stream, std::string_view text) {
    int fd = fd_for(stream);
    // A single write keeps a line whole; the loop only finishes a short write to a full pipe.
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_line(EventStream stream, std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        write_raw(stream, line);
        return;
    }
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    write_raw(stream, whole);
}

void redirect_event_streams(int stdout_fd, int stderr_fd) {
    g_stdout_fd = stdout_fd < 0 ? STDOUT_FILENO : stdout_fd;
    g_stderr_fd = stderr_fd < 0 ? STDERR_FILENO : stderr_fd;
}

}  // namespace quarvel
