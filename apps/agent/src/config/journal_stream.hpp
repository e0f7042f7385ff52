// Whether a standard stream is the systemd journal. systemd sets JOURNAL_STREAM to
// "<device>:<inode>" of the stream it connects to the journal; the variable is inherited by
// whatever the service starts, so only a descriptor that is that very stream counts.
//   use_journal_priorities(is_journal_stream(settings.journal_stream, STDOUT_FILENO),
//                          is_journal_stream(settings.journal_stream, STDERR_FILENO));
#pragma once

#include <optional>
#include <string>

namespace quarvel::agent {

// True when `journal_stream` (the JOURNAL_STREAM setting) is two unsigned decimals joined by
// ':' that equal the device and inode of the open descriptor `fd`. Unset, malformed, a closed
// descriptor or another file: false.
bool is_journal_stream(const std::optional<std::string>& journal_stream, int fd);

}  // namespace quarvel::agent
