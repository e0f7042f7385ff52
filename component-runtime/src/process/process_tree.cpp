// Finding a process's descendants through /proc and killing them, with system calls only.
#include "quarvel/component_runtime/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quarvel::component_runtime {
namespace {

struct Entry {
    pid_t pid;
    pid_t ppid;
};

// Processes listed per pass; more than that are found on the next pass, once these are gone.
constexpr std::size_t max_entries = std::size_t{1} << 18;
// Pids are at most 2^22 on Linux (pid_max's ceiling): one bit each.
constexpr std::size_t max_pid = std::size_t{1} << 22;

struct Scratch {
    Entry* entries = nullptr;
    std::uint8_t* marked = nullptr;  // bitmap by pid
    std::size_t bytes = 0;

    bool map() {
        bytes = max_entries * sizeof(Entry) + max_pid / 8;
        void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return false;
        entries = static_cast<Entry*>(memory);
        marked = reinterpret_cast<std::uint8_t*>(entries + max_entries);
        return true;
    }
    ~Scratch() {
        if (entries) ::munmap(entries, bytes);
    }
    bool is_marked(pid_t pid) const {
        return pid > 0 && static_cast<std::size_t>(pid) < max_pid && (marked[pid >> 3] & (1u << (pid & 7)));
    }
    void mark(pid_t pid) {
        if (pid > 0 && static_cast<std::size_t>(pid) < max_pid) marked[pid >> 3] |= static_cast<std::uint8_t>(1u << (pid & 7));
    }
    void unmark(pid_t pid) {
        if (pid > 0 && static_cast<std::size_t>(pid) < max_pid) marked[pid >> 3] &= static_cast<std::uint8_t>(~(1u << (pid & 7)));
    }
};

// The parent of `pid` from /proc/<pid>/stat ("pid (comm) state ppid ..."), or -1 when gone.
pid_t parent_of(pid_t pid) {
    char path[32] = "/proc/";
    char digits[16];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(pid); v; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    int at = 6;
    while (n) path[at++] = digits[--n];
    const char tail[] = "/stat";
    for (char c : tail) path[at++] = c;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[512];
    ssize_t len;
    do len = ::read(fd, text, sizeof text); while (len < 0 && errno == EINTR);
    ::close(fd);
    if (len <= 0) return -1;
    // The command name may hold anything, ")" included: the last ")" ends it.
    ssize_t close_paren = -1;
    for (ssize_t i = 0; i < len; ++i)
        if (text[i] == ')') close_paren = i;
    ssize_t i = close_paren + 1;
    if (close_paren < 0 || i + 3 >= len) return -1;
    i += 3;  // " S "
    pid_t ppid = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) ppid = ppid * 10 + (text[i] - '0');
    return ppid;
}

// Lists every process with its parent; the count, at most max_entries.
std::size_t list_processes(Entry* entries) {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    std::size_t count = 0;
    alignas(8) char buffer[16384];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            struct Dirent64 {
                std::uint64_t ino;
                std::int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* d = reinterpret_cast<const Dirent64*>(buffer + at);
            at += d->reclen;
            pid_t pid = 0;
            const char* c = d->name;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c != '\0' || pid <= 0) continue;
            const pid_t ppid = parent_of(pid);
            if (ppid < 0) continue;
            if (count < max_entries) entries[count++] = {pid, ppid};
        }
    }
    ::close(dir);
    return count;
}

bool is_spared(pid_t pid, const pid_t* spared, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (spared[i] == pid) return true;
    return false;
}

// Kills every descendant not spared; the number of children of the caller that are not spared.
std::size_t kill_pass(Scratch& s, const pid_t* spared, std::size_t spared_count) {
    const pid_t self = ::getpid();
    const std::size_t count = list_processes(s.entries);
    // Parents are usually listed before their children, so this settles in a pass or two.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < count; ++i) {
            const Entry& e = s.entries[i];
            if (s.is_marked(e.pid) || is_spared(e.pid, spared, spared_count)) continue;
            if (e.ppid == self || s.is_marked(e.ppid)) {
                s.mark(e.pid);
                changed = true;
            }
        }
    }
    std::size_t children = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Entry& e = s.entries[i];
        if (!s.is_marked(e.pid)) continue;
        ::kill(e.pid, SIGKILL);
        if (e.ppid == self) ++children;
    }
    for (std::size_t i = 0; i < count; ++i) s.unmark(s.entries[i].pid);
    return children;
}

}  // namespace

bool become_subreaper() noexcept { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

void end_descendants(const pid_t* spared, std::size_t spared_count) noexcept {
    auto reap_all = [] {
        int status = 0;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
    };
    // No child at all: a reaper of orphans then has no descendant either, and /proc need not
    // be read (the usual end of a call).
    int status = 0;
    if (::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD) return;
    Scratch scratch;
    if (!scratch.map()) {
        reap_all();
        return;
    }
    // Zombie children are listed too, so a pass that finds no child means none is left: every
    // other descendant would have reached us as an orphan or still hang below a child.
    while (kill_pass(scratch, spared, spared_count) > 0) {
        reap_all();
        // Killed processes take a moment to become reapable, and their orphans to reach us.
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    reap_all();
}

}  // namespace quarvel::component_runtime
