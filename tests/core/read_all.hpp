// Reading what a test's pipe holds, to its end.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

namespace quarvel::testing {

inline std::string read_all(int fd) {
    std::string data;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
    return data;
}

}  // namespace quarvel::testing
