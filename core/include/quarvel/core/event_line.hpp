// The one writer of event lines. Each line goes out in a single write(2) so that lines
// from several threads never interleave.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace quarvel {

enum class EventStream { Stdout, Stderr };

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
void write_raw(EventStream stream, std::string_view text);

// Points the two streams at other descriptors (tests capture lines through a pipe or file).
// Pass -1 to restore the process's own stdout or stderr.
void redirect_event_streams(int stdout_fd, int stderr_fd);

}  // namespace quarvel
