/*
 * Renders system errors as text with their number, and reads a whole file into a string that must
 * be valid UTF-8.
 */
#include "quarvel/component_runtime/io_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "utf8.hpp"

namespace quarvel::component_runtime {

std::string io_error_text(const std::error_code& error) {
    // The number is added only where it is an errno value: ENOENT gives "No such file or directory
    // (os error 2)".
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return fmt::format("{} (os error {})", error.message(), error.value());
    return error.message();
}

std::string io_error_text(int errno_value) { return io_error_text(std::error_code(errno_value, std::system_category())); }

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(io_error_text(errno));
    std::string text;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the cause of the failed read is kept first.
            int saved = errno;
            ::close(fd);
            return fail(io_error_text(saved));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked once on the whole text, because a character of several bytes may be split between
    // two reads.
    if (!detail::is_valid_utf8(text)) return fail(std::string(detail::invalid_utf8_message));
    return text;
}

}  // namespace quarvel::component_runtime
