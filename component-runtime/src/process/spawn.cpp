// Starting the child: posix_spawn with a new process group, piped stdin and stdout,
// inherited stderr, no other descriptor, and the component directory as working directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "quarvel/component_runtime/process.hpp"
#include "quarvel/platform/io.hpp"

extern char** environ;

namespace quarvel::component_runtime {
namespace {

using platform::FileDescriptor;
using platform::os_error_text;

// Both ends of a close-on-exec pipe.
struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

Result<Pipe> make_pipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// The agent's environment with the extra pairs added; an extra pair replaces a variable of
// the same name.
std::vector<std::string> child_environment(const ExtraEnv& extra_env) {
    std::set<std::string> replaced;
    for (const auto& [name, value] : extra_env) replaced.insert(name);
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (replaced.count(std::string(entry.substr(0, entry.find('='))))) continue;
        entries.emplace_back(entry);
    }
    for (const auto& [name, value] : extra_env) entries.push_back(name + "=" + value);
    return entries;
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int prepare(int child_stdin, int child_stdout, const char* working_dir) {
        if (int rc = posix_spawn_file_actions_adddup2(&actions_, child_stdin, STDIN_FILENO)) return rc;
        if (int rc = posix_spawn_file_actions_adddup2(&actions_, child_stdout, STDOUT_FILENO)) return rc;
        // Nothing else of the agent's reaches the component or the commands it starts: not a
        // descriptor some library opened without close-on-exec (Asio's sockets are), such as
        // the console's listener, which a command that outlives the agent would keep bound.
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) return rc;
        if (int rc = posix_spawn_file_actions_addchdir_np(&actions_, working_dir)) return rc;
        // A fresh process group led by the child, an empty signal mask and SIGPIPE at its
        // default, whatever the agent's threads use themselves.
        short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (int rc = posix_spawnattr_setflags(&attr_, flags)) return rc;
        if (int rc = posix_spawnattr_setpgroup(&attr_, 0)) return rc;
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        if (int rc = posix_spawnattr_setsigmask(&attr_, &none)) return rc;
        return posix_spawnattr_setsigdefault(&attr_, &defaults);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

}  // namespace

Result<SpawnedChild> spawn_component(const std::filesystem::path& executable, const std::filesystem::path& working_dir,
                                     const ExtraEnv& extra_env, const SpawnRetry& retry) {
    // Close-on-exec, so no other child started meanwhile inherits these ends.
    QUARVEL_TRY(in_pipe, make_pipe());
    // The host writes requests without blocking, so a child that never reads cannot hold the
    // calling thread past its limit. Only the agent's end changes; the child's stays blocking.
    if (int flags = ::fcntl(in_pipe.write.get(), F_GETFL);
        flags < 0 || ::fcntl(in_pipe.write.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(os_error_text(errno));
    QUARVEL_TRY(out_pipe, make_pipe());

    SpawnSetup setup;
    if (int rc = setup.prepare(in_pipe.read.get(), out_pipe.write.get(), working_dir.c_str()))
        return fail(os_error_text(rc));
    std::string program = executable.string();
    std::vector<char*> argv = {program.data(), nullptr};
    std::vector<std::string> env_entries = child_environment(extra_env);
    std::vector<char*> envp;
    envp.reserve(env_entries.size() + 1);
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    for (unsigned retries = 0;; ++retries) {
        int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
        if (rc == 0) break;
        // The executable may still be open for writing by whoever just installed it.
        if (rc == ETXTBSY && retries < retry.max_retries) {
            if (retry.sleep)
                retry.sleep(retry.delay);
            else
                std::this_thread::sleep_for(retry.delay);
            continue;
        }
        return fail(os_error_text(rc));
    }
    // The child's ends close here; the parent keeps its own.
    return SpawnedChild{pid, in_pipe.write.release(), out_pipe.read.release()};
}

}  // namespace quarvel::component_runtime
