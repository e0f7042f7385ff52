// Who is asking: tells a console request made by one of the agent's own tasks from one made by
// a person's browser, so that a task cannot read the approvals page and allow its own next
// action. The kernel names the owner of a loopback connection: the socket diagnostics
// interface gives the peer socket's inode (and the cgroup it was made in), and /proc shows
// which processes hold it.
//
//   auto scope = TaskScope::of_this_process(settings.systemd_exec_pid);
//   auto verdict = classify_console_peer(scope, socket.local_endpoint(), socket.remote_endpoint());
//   if (verdict.kind != ConsolePeer::Person) refuse...
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "quarvel/core/result.hpp"

namespace quarvel::agent {

// The client end of a TCP connection on this machine, as the kernel reports it.
struct PeerSocket {
    std::uint32_t uid = 0;                   // who made the socket
    std::uint64_t inode = 0;                 // 0: no process holds it any more
    std::optional<std::uint64_t> cgroup_id;  // the cgroup (v2) it was made in, when reported
};

// The socket at the other end of the accepted connection whose ends are `local` (the
// console's) and `remote` (the client's), looked up by its exact four-tuple through
// NETLINK_SOCK_DIAG. IPv4-mapped IPv6 ends are looked up as IPv4.
Result<PeerSocket> loopback_peer_socket(const boost::asio::ip::tcp::endpoint& local,
                                        const boost::asio::ip::tcp::endpoint& remote);

// The processes whose requests are a task's: everything the agent started, directly or not,
// and, when the agent runs as a service of its own, everything in that service's cgroup
// (which a task cannot leave, even once its parent has gone). The agent's own process is not
// among them: it never calls its own console.
struct TaskScope {
    pid_t agent_pid = 0;
    std::optional<std::filesystem::path> service_cgroup;  // a cgroup2 directory
    std::size_t max_processes = 4096;  // more than this many processes to look at: cannot tell
    std::size_t max_cgroups = 1024;    // the same for the service's cgroup and those below it

    // This process, and its cgroup when that is a service's (see service_cgroup_dir) that
    // systemd started this process as (see started_as_the_service).
    static TaskScope of_this_process(const std::optional<std::string>& systemd_exec_pid = std::nullopt);
};

// The cgroup2 directory of the process whose /proc/<pid>/cgroup and /proc/<pid>/mountinfo
// texts are given; none without a unified path or a cgroup2 mount.
std::optional<std::filesystem::path> cgroup_dir(std::string_view proc_cgroup, std::string_view mountinfo);

// The cgroup2 directory of a service the process runs in, from the texts of
// /proc/self/cgroup and /proc/self/mountinfo: the unified ("0::") path must end in a
// "*.service" unit other than a user's service manager ("user@*.service"), and a cgroup2 file
// system must be mounted. None otherwise (a login session's scope, a container's root, a
// terminal).
std::optional<std::filesystem::path> service_cgroup_dir(std::string_view proc_cgroup, std::string_view mountinfo);

// Whether this process is the one its service was started as: systemd names that process in
// SYSTEMD_EXEC_PID (`systemd_exec_pid`, none when unset). A process that something else in a
// service started (a test runner run as a service) shares its cgroup without being the
// service, so the people it serves would count as its tasks. Unset (an older systemd): yes.
bool started_as_the_service(const std::optional<std::string>& systemd_exec_pid, pid_t self);

enum class ConsolePeer {
    Person,   // no task holds or made the client's socket
    Task,     // one of the agent's tasks asks
    Unknown,  // the lookup failed: treated as a task
};

struct PeerVerdict {
    ConsolePeer kind = ConsolePeer::Unknown;
    std::optional<pid_t> pid;  // the task process found holding the socket, when one was
    std::optional<std::uint32_t> uid;
    std::string error;         // why the peer is Unknown
};

// Whether the connection's client is one of the tasks in `scope`. Blocking: it reads /proc.
PeerVerdict classify_console_peer(const TaskScope& scope, const boost::asio::ip::tcp::endpoint& local,
                                  const boost::asio::ip::tcp::endpoint& remote);

}  // namespace quarvel::agent
