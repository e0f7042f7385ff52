// Compares JOURNAL_STREAM with a descriptor's device and inode.
#include "config/journal_stream.hpp"

#include <string_view>

#include <sys/stat.h>

#include "config/env.hpp"

namespace quarvel::agent {

bool is_journal_stream(const std::optional<std::string>& journal_stream, int fd) {
    if (!journal_stream) return false;
    const std::string_view value = *journal_stream;
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return false;
    const auto device = parse_unsigned_decimal(value.substr(0, colon));
    const auto inode = parse_unsigned_decimal(value.substr(colon + 1));
    if (!device || !inode) return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    return static_cast<std::uint64_t>(status.st_dev) == *device && static_cast<std::uint64_t>(status.st_ino) == *inode;
}

}  // namespace quarvel::agent
