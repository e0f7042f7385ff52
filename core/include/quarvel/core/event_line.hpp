// The one writer of event lines. Each line goes out in a single write(2) so that lines
// from several threads never interleave.
//
// Where a stream is the systemd journal, each line also carries its syslog priority in
// systemd's "<N>" prefix, which journald strips and records, so that `journalctl -p warning`
// separates failures from routine lines. Anywhere else the bytes are exactly the line.
//   use_journal_priorities(false, true);  // once, at start-up: stderr is the journal
//   err_line("AGENT_DRAINED session_id={}", id);  // "<6>AGENT_DRAINED session_id=..."
#pragma once

#include <span>
#include <string_view>

#include <fmt/format.h>

namespace quarvel {

enum class EventStream { Stdout, Stderr };

// The syslog priorities the agent's lines use; the value is the digit of the "<N>" prefix.
enum class JournalPriority : char { Error = '3', Warning = '4', Notice = '5', Info = '6', Debug = '7' };

// Writes `line` followed by a line feed (unless it already ends in one) in one write.
void write_line(EventStream stream, std::string_view line);

template <class... Args>
void out_line(fmt::format_string<Args...> format, Args&&... args) {
    write_line(EventStream::Stdout, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void err_line(fmt::format_string<Args...> format, Args&&... args) {
    write_line(EventStream::Stderr, fmt::format(format, std::forward<Args>(args)...));
}

// Writes `text` exactly as given, in one write; for multi-line blocks such as the usage text.
// In the journal each line of it is classified on its own.
void write_raw(EventStream stream, std::string_view text);
// The same, with every line at `priority` in the journal (a command's final failure).
void write_raw(EventStream stream, std::string_view text, JournalPriority priority);

// Points the two streams at other descriptors (tests capture lines through a pipe or file).
// Pass -1 to restore the process's own stdout or stderr.
void redirect_event_streams(int stdout_fd, int stderr_fd);

// Whether each stream gets the "<N>" prefix. Decided once at start-up; off until then.
void use_journal_priorities(bool stdout_is_journal, bool stderr_is_journal);

// One row of the priority table: a line whose head is `head` (an event name, or the start of
// a sentence) followed by the end of the line, a space, ':' or ';' gets `priority`.
struct JournalPriorityRow {
    std::string_view head;
    JournalPriority priority;
};

// Every line the agent writes, by head, with the priority it deserves.
std::span<const JournalPriorityRow> journal_priority_table();

// The priority of one line (without its line feed): its row in the table; otherwise an
// upper-case event name naming a failure (FAILED, REJECTED, REFUSED, ...) is a warning and
// any other name is information; a sentence is a warning on stderr, where the agent writes
// sentences only for failures, and information on stdout, which carries command results.
JournalPriority journal_priority(EventStream stream, std::string_view line);

}  // namespace quarvel
