// Writes event lines in one write(2) each, with the journal's priority prefix where it applies.
#include "quarvel/core/event_line.hpp"

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include <unistd.h>

namespace quarvel {
namespace {

std::atomic<int> g_stdout_fd{STDOUT_FILENO};
std::atomic<int> g_stderr_fd{STDERR_FILENO};
// Set once at start-up and only read afterwards: relaxed loads keep the common path one load.
std::atomic<bool> g_stdout_journal{false};
std::atomic<bool> g_stderr_journal{false};

int fd_for(EventStream stream) {
    return stream == EventStream::Stdout ? g_stdout_fd.load() : g_stderr_fd.load();
}

bool is_journal(EventStream stream) {
    return (stream == EventStream::Stdout ? g_stdout_journal : g_stderr_journal).load(std::memory_order_relaxed);
}

void write_all(int fd, std::string_view text) {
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

void append_prefixed(std::string& out, EventStream stream, std::string_view line,
                     std::optional<JournalPriority> priority) {
    out.push_back('<');
    out.push_back(static_cast<char>(priority.value_or(journal_priority(stream, line))));
    out.push_back('>');
    out.append(line);
}

// Every line of `text` with its own prefix, in one write. A last line without a line feed gets
// one only when `end_line` asks for it (write_line's rule).
void write_to_journal(EventStream stream, std::string_view text, std::optional<JournalPriority> priority,
                      bool end_line) {
    std::string whole;
    whole.reserve(text.size() + 8);
    while (!text.empty()) {
        const auto end = text.find('\n');
        append_prefixed(whole, stream, text.substr(0, end), priority);
        if (end == std::string_view::npos) {
            if (end_line) whole.push_back('\n');
            break;
        }
        whole.push_back('\n');
        text.remove_prefix(end + 1);
    }
    write_all(fd_for(stream), whole);
}

}  // namespace

void write_raw(EventStream stream, std::string_view text) {
    if (is_journal(stream)) return write_to_journal(stream, text, std::nullopt, false);
    write_all(fd_for(stream), text);
}

void write_raw(EventStream stream, std::string_view text, JournalPriority priority) {
    if (is_journal(stream)) return write_to_journal(stream, text, priority, false);
    write_all(fd_for(stream), text);
}

void write_line(EventStream stream, std::string_view line) {
    if (is_journal(stream)) return write_to_journal(stream, line.empty() ? "\n" : line, std::nullopt, true);
    if (!line.empty() && line.back() == '\n') {
        write_all(fd_for(stream), line);
        return;
    }
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    write_all(fd_for(stream), whole);
}

void redirect_event_streams(int stdout_fd, int stderr_fd) {
    g_stdout_fd = stdout_fd < 0 ? STDOUT_FILENO : stdout_fd;
    g_stderr_fd = stderr_fd < 0 ? STDERR_FILENO : stderr_fd;
}

void use_journal_priorities(bool stdout_is_journal, bool stderr_is_journal) {
    g_stdout_journal.store(stdout_is_journal, std::memory_order_relaxed);
    g_stderr_journal.store(stderr_is_journal, std::memory_order_relaxed);
}

}  // namespace quarvel
