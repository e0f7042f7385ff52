// The bare minimum one component call costs: posix_spawn with two pipes, one request line
// written, the response line read, the exit waited for. No process group, no time limit, no
// fence: the yardstick the agent's process host is measured against.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bench_support.hpp"

extern char** environ;

namespace quarvel::bench {

// Runs `program`, writes `request_line` (ending in a line feed) and returns its first answer
// line, line feed included.
inline std::string raw_spawn_call(const std::string& program, const std::string& request_line) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) die(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) die(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) die(std::string("raw spawn: ") + std::strerror(rc));
    ::close(in[0]);
    ::close(out[1]);
    if (::write(in[1], request_line.data(), request_line.size()) != static_cast<ssize_t>(request_line.size()))
        die("raw write failed");
    std::string answer;
    char buffer[4096];
    while (answer.find('\n') == std::string::npos) {
        ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) die("raw read: the component closed its output without a line");
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    answer.resize(answer.find('\n') + 1);
    return answer;
}

}  // namespace quarvel::bench
