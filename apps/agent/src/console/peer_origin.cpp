// The console's peer lookup: the client socket's owner from NETLINK_SOCK_DIAG, the agent's
// tasks from /proc and the service's cgroup.
#include "console/peer_origin.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "quarvel/platform/files.hpp"

namespace quarvel::agent {

namespace fs = std::filesystem;
using boost::asio::ip::address;
using boost::asio::ip::tcp;

namespace {

std::string os_text(int error) { return std::system_category().message(error); }

// Closes a descriptor when it goes.
struct Descriptor {
    // Negative means there is nothing to close, which is also how ownership is given up. Don't
    // copy a Descriptor: both copies would close the same number.
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

struct DirHandle {
    DIR* dir;
    ~DirHandle() {
        if (dir) ::closedir(dir);
    }
};

// An IPv4-mapped IPv6 address as IPv4: a dual-stack listener sees IPv4 clients so, while the
// client's own socket is an IPv4 one.
address plain(const address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

// Writes the address in network byte order. An IPv4 address fills just the first of the four
// words, so the caller must pass an array that is already zeroed.
void put_address(const address& a, __be32 (&out)[4]) {
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        const auto bytes = a.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}

// Reads a small /proc or cgroup file; none when the process or cgroup is gone.
Result<std::optional<std::string>> read_small(const fs::path& path) {
    auto text = platform::read_file(path, std::size_t{1} << 20);
    if (text) return std::optional<std::string>(std::move(*text));
    const auto& error = text.error();
    // ESRCH counts as gone too, since a /proc file can be opened and then fail on reading once its
    // process has ended. Other errors are passed up, so that "could not look" is never taken for
    // "nothing there".
    if (error.kind() == platform::FileError::Kind::Os &&
        (error.os_error() == std::errc::no_such_file_or_directory || error.os_error().value() == ESRCH))
        return std::optional<std::string>();
    return fail(fmt::format("read {}: {}", path.string(), error.message()));
}

// Every number in a list separated by white space.
template <class Visit>
void each_number(std::string_view text, Visit visit) {
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
        pid_t value = 0;
        // Tokens that don't parse, overflow or aren't positive are passed over without an error.
        // "12 34\n" visits 12, then 34.
        if (end > at && std::from_chars(text.data() + at, text.data() + end, value).ec == std::errc{} && value > 0)
            visit(value);
        at = end;
    }
}

// The names in a /proc directory that are numbers.
Result<std::optional<std::vector<pid_t>>> numbered_entries(const fs::path& dir) {
    // Keeps two outcomes apart: no value when the directory is gone, and an empty list when it
    // exists without numbered names. The "." and ".." entries fail to parse and drop out.
    DirHandle handle{::opendir(dir.c_str())};
    if (!handle.dir) {
        if (errno == ENOENT || errno == ESRCH) return std::optional<std::vector<pid_t>>();
        return fail(fmt::format("list {}: {}", dir.string(), os_text(errno)));
    }
    std::vector<pid_t> numbers;
    while (const dirent* entry = ::readdir(handle.dir)) {
        pid_t value = 0;
        const std::string_view name(entry->d_name);
        if (std::from_chars(name.data(), name.data() + name.size(), value).ec == std::errc{} && value > 0)
            numbers.push_back(value);
    }
    return std::optional<std::vector<pid_t>>(std::move(numbers));
}

// The agent's task processes: its descendants and the processes of its service's cgroups.
struct TaskProcesses {
    // A set, because the same process is often found twice, once through its cgroup and once as a
    // descendant.
    std::set<pid_t> pids;
    std::set<std::uint64_t> cgroup_ids;  // the service's cgroup and those below it
};

// Walks the process tree breadth first from the agent. `seen` starts with the agent's own pid, so
// a pid is queued at most once and the walk ends even if a child is listed again while processes
// come and go.
Status add_descendants(const TaskScope& scope, TaskProcesses& found) {
    std::deque<pid_t> parents{scope.agent_pid};
    std::set<pid_t> seen{scope.agent_pid};
    while (!parents.empty()) {
        const pid_t parent = parents.front();
        parents.pop_front();
        const fs::path tasks = fs::path("/proc") / std::to_string(parent) / "task";
        auto threads = numbered_entries(tasks);
        if (!threads) return fail(std::move(threads).error());
        if (!*threads) {
            // For any other process a missing directory just means it ended. For the agent it
            // means /proc can't be relied on here, and an empty result would make tasks look like
            // strangers.
            if (parent == scope.agent_pid) return fail(fmt::format("list {}: process not found", tasks.string()));
            continue;  // ended while we looked
        }
        // The kernel lists children under the thread that created them, so reading the main thread
        // alone would miss those started by other threads.
        for (pid_t thread : **threads) {
            auto children = read_small(tasks / std::to_string(thread) / "children");
            if (!children) return fail(std::move(children).error());
            if (!*children) continue;
            // The visitor can't stop the walk or return from this function, so it leaves its
            // failure here to be checked after the list is done.
            Status bounded;
            each_number(**children, [&](pid_t child) {
                if (!seen.insert(child).second) return;
                // The agent counts towards the limit: with a limit of 3, the agent and two
                // descendants pass and the third descendant fails.
                if (seen.size() > scope.max_processes) {
                    bounded = fail(fmt::format("more than {} processes to look at", scope.max_processes));
                    return;
                }
                found.pids.insert(child);
                parents.push_back(child);
            });
            if (!bounded) return bounded;
        }
    }
    return {};
}

// Walks the service's cgroup and those below it, collecting both their ids and their member
// processes. Without a service cgroup it adds nothing and succeeds, which leaves the descendants
// as the sole evidence.
Status add_service_cgroups(const TaskScope& scope, TaskProcesses& found) {
    if (!scope.service_cgroup) return {};
    std::deque<fs::path> dirs{*scope.service_cgroup};
    while (!dirs.empty()) {
        const fs::path dir = std::move(dirs.front());
        dirs.pop_front();
        struct stat info{};
        if (::stat(dir.c_str(), &info) != 0) {
            // A cgroup below may vanish between being listed and being examined. The service's own
            // cgroup missing is an error, because then nothing was examined at all.
            if (errno == ENOENT && dir != *scope.service_cgroup) continue;  // removed while we looked
            return fail(fmt::format("stat {}: {}", dir.string(), os_text(errno)));
        }
        // On cgroup2 the directory's inode number is the cgroup id, the same number socket
        // diagnostics reports for a socket.
        found.cgroup_ids.insert(static_cast<std::uint64_t>(info.st_ino));
        if (found.cgroup_ids.size() > scope.max_cgroups)
            return fail(fmt::format("more than {} cgroups to look at", scope.max_cgroups));
        // If this file is gone the cgroup's id is still kept, so a socket created in it can still
        // be matched.
        auto procs = read_small(dir / "cgroup.procs");
        if (!procs) return fail(std::move(procs).error());
        if (*procs) {
            each_number(**procs, [&](pid_t pid) { found.pids.insert(pid); });
            if (found.pids.size() > scope.max_processes)
                return fail(fmt::format("more than {} processes to look at", scope.max_processes));
        }
        std::error_code error;
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
            if (it->is_directory(error)) dirs.push_back(it->path());
        // A directory removed during the listing is tolerated like one removed before it; other
        // errors end the search.
        if (error && error != std::errc::no_such_file_or_directory)
            return fail(fmt::format("list {}: {}", dir.string(), error.message()));
    }
    return {};
}

// Whether `pid` holds a descriptor naming `link`. None when the process is gone.
Result<bool> holds(pid_t pid, std::string_view link) {
    // Each entry in this directory is a link, and a socket's link reads like "socket:[4711]", with
    // the inode number in the brackets.
    const fs::path fd_dir = fs::path("/proc") / std::to_string(pid) / "fd";
    Descriptor dir_fd{::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir_fd.fd < 0) {
        if (errno == ENOENT || errno == ESRCH) return false;
        // A process we may not look into (it made itself undumpable, say) could be the one.
        return fail(fmt::format("read the descriptors of process {}: {}", pid, os_text(errno)));
    }
    DirHandle handle{::fdopendir(dir_fd.fd)};
    if (!handle.dir) return fail(fmt::format("read the descriptors of process {}: {}", pid, os_text(errno)));
    dir_fd.fd = -1;  // the directory stream owns it now
    // Wide enough for the text of a socket link. A longer target is cut to 64 bytes, which can't
    // equal the shorter `link`.
    std::array<char, 64> target{};
    while (const dirent* entry = ::readdir(handle.dir)) {
        if (entry->d_name[0] == '.') continue;
        // readlinkat adds no terminating zero, so the returned length bounds the text. A
        // descriptor closed since the listing gives -1 and is passed over.
        const auto length = ::readlinkat(::dirfd(handle.dir), entry->d_name, target.data(), target.size());
        if (length > 0 && std::string_view(target.data(), static_cast<std::size_t>(length)) == link) return true;
    }
    return false;
}

}  // namespace

// Asks the kernel for the one TCP socket with these two ends, seen from the client's side, and
// returns its owner's uid, its inode and, if reported, its cgroup id. It fails when no matching
// socket comes back, so a caller never gets a half-filled result.
Result<PeerSocket> loopback_peer_socket(const tcp::endpoint& local, const tcp::endpoint& remote) {
    const address local_address = plain(local.address());
    const address remote_address = plain(remote.address());
    if (local_address.is_v4() != remote_address.is_v4()) return fail("the connection's ends are of different families");

    // Header and body are sent as one block, as netlink expects. The braces zero what isn't set
    // below, including the address words an IPv4 address leaves untouched.
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag this is a lookup of a single socket, not a listing.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = local_address.is_v4() ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // The client's socket: its own end is our remote one.
    request.body.id.idiag_sport = htons(remote.port());
    // Ports go in network byte order. For a browser on port 50000 connected to port 28789, the
    // source is 50000 and the destination 28789; swapped, the lookup would describe the agent's
    // own end.
    request.body.id.idiag_dport = htons(local.port());
    put_address(remote_address, request.body.id.idiag_src);
    put_address(local_address, request.body.id.idiag_dst);
    // These values tell the kernel there is no earlier cookie to compare the socket with.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    Descriptor socket{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (socket.fd < 0) return fail(fmt::format("open socket diagnostics: {}", os_text(errno)));
    // The kernel answers at once; the limit only keeps a broken kernel from hanging the lookup.
    const timeval limit{1, 0};
    ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.fd, &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0)
        return fail(fmt::format("ask socket diagnostics: {}", os_text(errno)));

    // Aligned because the message headers are read in place through casts.
    alignas(nlmsghdr) std::array<char, 8192> buffer{};
    const auto received = ::recv(socket.fd, buffer.data(), buffer.size(), 0);
    if (received < 0) return fail(fmt::format("read socket diagnostics: {}", os_text(errno)));
    const auto total = static_cast<std::size_t>(received);
    // `length` is set in the body before the step uses it, also on the paths that continue. The
    // step rounds it up to netlink's alignment.
    for (std::size_t offset = 0, length = 0; offset + sizeof(nlmsghdr) <= total; offset += NLMSG_ALIGN(length)) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data() + offset);
        length = header->nlmsg_len;
        // A length shorter than a header, zero included, would leave the loop stuck or misaligned,
        // and one past the received bytes would read beyond them.
        if (length < sizeof(nlmsghdr) || offset + length > total) break;
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // Zero is an acknowledgement, not a failure. Real errors arrive as negative errno
            // values, hence the sign change below.
            if (error->error == 0) continue;
            return fail(fmt::format("socket diagnostics: {}", os_text(-error->error)));
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // Both sides are in network byte order, so they compare without conversion.
        if (message->id.idiag_sport != request.body.id.idiag_sport || message->id.idiag_dport != request.body.id.idiag_dport)
            continue;
        PeerSocket peer{message->idiag_uid, message->idiag_inode, std::nullopt};
        // The bytes left after the fixed part; RTA_NEXT lowers this count as it advances, and
        // RTA_OK stops the loop when too few remain.
        int attributes = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
        for (const auto* attribute = reinterpret_cast<const rtattr*>(message + 1);
             RTA_OK(attribute, attributes); attribute = RTA_NEXT(attribute, attributes)) {
            if (attribute->rta_type == INET_DIAG_CGROUP_ID && RTA_PAYLOAD(attribute) >= sizeof(std::uint64_t)) {
                std::uint64_t id = 0;
                // Copied because attributes are aligned to four bytes, which may not suit a 64-bit
                // read. Without this attribute `cgroup_id` stays empty and the caller has to go by
                // the inode.
                std::memcpy(&id, RTA_DATA(attribute), sizeof(id));
                peer.cgroup_id = id;
            }
        }
        return peer;
    }
    return fail("socket diagnostics: the client's socket was not found");
}

namespace {

// The unified ("0::") cgroup path from the text of /proc/<pid>/cgroup.
std::optional<std::string> unified_cgroup_path(std::string_view proc_cgroup) {
    // Lines of other hierarchies are ignored. "0::/system.slice/agent.service" gives
    // "/system.slice/agent.service"; a path that isn't absolute gives none.
    std::optional<std::string> path;
    for (std::size_t at = 0; at < proc_cgroup.size();) {
        auto end = proc_cgroup.find('\n', at);
        if (end == std::string_view::npos) end = proc_cgroup.size();
        const auto line = proc_cgroup.substr(at, end - at);
        if (line.starts_with("0::")) path = std::string(line.substr(3));
        at = end + 1;
    }
    if (!path || path->empty() || path->front() != '/') return std::nullopt;
    return path;
}

// Octal escapes (\040 for a space) as the kernel writes mount points.
std::string unescape_mount_field(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        int value = 0;
        // Needs three characters after the backslash. For "\040" the digits give 32, a space, and
        // the index moves past them; a backslash without octal digits after it is copied as it is.
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8).ec == std::errc{}) {
            text += static_cast<char>(value);
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// Where the whole cgroup2 hierarchy is mounted, from the text of /proc/<pid>/mountinfo.
std::optional<fs::path> cgroup2_mount(std::string_view mountinfo) {
    for (std::size_t at = 0; at < mountinfo.size();) {
        auto end = mountinfo.find('\n', at);
        if (end == std::string_view::npos) end = mountinfo.size();
        const auto line = mountinfo.substr(at, end - at);
        at = end + 1;
        const auto separator = line.find(" - ");
        // The file system type is looked for after " - " because the number of optional fields
        // before it varies. The space after "cgroup2" makes the type match as a whole word.
        if (separator == std::string_view::npos || !line.substr(separator + 3).starts_with("cgroup2 ")) continue;
        // Fields: id, parent, device, root, mount point, ...
        std::vector<std::string_view> fields;
        for (std::size_t from = 0; fields.size() < 5 && from < separator;) {
            auto space = line.find(' ', from);
            if (space == std::string_view::npos || space > separator) space = separator;
            fields.push_back(line.substr(from, space - from));
            from = space + 1;
        }
        // The root field must be "/": a mount of some subtree would not match paths counted from
        // the top of the hierarchy. In "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 ..." the fourth
        // field passes and the fifth is returned.
        if (fields.size() == 5 && fields[3] == "/") return fs::path(unescape_mount_field(fields[4]));
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> cgroup_dir(std::string_view proc_cgroup, std::string_view mountinfo) {
    auto path = unified_cgroup_path(proc_cgroup);
    auto mount = cgroup2_mount(mountinfo);
    if (!path || !mount) return std::nullopt;
    // The leading slash has to go, since joining an absolute path would discard the mount point.
    // "/sys/fs/cgroup" and "/system.slice/agent.service" give
    // "/sys/fs/cgroup/system.slice/agent.service".
    return *mount / fs::path(*path).relative_path();
}

std::optional<fs::path> service_cgroup_dir(std::string_view proc_cgroup, std::string_view mountinfo) {
    auto path = unified_cgroup_path(proc_cgroup);
    if (!path) return std::nullopt;
    // The path starts with a slash, so rfind finds one and this is the last component.
    const auto unit = std::string_view(*path).substr(path->rfind('/') + 1);
    if (!unit.ends_with(".service") || unit.starts_with("user@")) return std::nullopt;
    return cgroup_dir(proc_cgroup, mountinfo);
}

bool started_as_the_service(const std::optional<std::string>& systemd_exec_pid, pid_t self) {
    // A value naming another pid was inherited from a service that started this process
    // indirectly, so the surrounding cgroup is not the agent's own. With no value at all the
    // cgroup's name decides.
    return !systemd_exec_pid || *systemd_exec_pid == std::to_string(self);
}

TaskScope TaskScope::of_this_process(const std::optional<std::string>& systemd_exec_pid) {
    TaskScope scope;
    scope.agent_pid = ::getpid();
    if (!started_as_the_service(systemd_exec_pid, scope.agent_pid)) return scope;
    auto cgroup = read_small("/proc/self/cgroup");
    auto mounts = read_small("/proc/self/mountinfo");
    // If either file can't be read, or the path isn't a service, the cgroup stays unset and the
    // search rests on descendants.
    if (cgroup && *cgroup && mounts && *mounts) scope.service_cgroup = service_cgroup_dir(**cgroup, **mounts);
    return scope;
}

// Decides whether a task or a person is at the other end. Person is set at the very end, after
// each search has finished without an error; an early return carries either Task or an error. The
// cheaper evidence, the socket's cgroup, is tried before the process tree and descriptors are
// read.
PeerVerdict classify_console_peer(const TaskScope& scope, const tcp::endpoint& local, const tcp::endpoint& remote) {
    PeerVerdict verdict;
    auto peer = loopback_peer_socket(local, remote);
    if (!peer) {
        verdict.error = std::move(peer).error();
        return verdict;
    }
    // Stored before the searches, so a later error still reports whose socket it was.
    verdict.uid = peer->uid;

    TaskProcesses tasks;
    if (auto added = add_service_cgroups(scope, tasks); !added) {
        verdict.error = std::move(added).error();
        return verdict;
    }
    // Made inside the service: a task's, whoever holds it now.
    if (peer->cgroup_id && tasks.cgroup_ids.contains(*peer->cgroup_id)) {
        verdict.kind = ConsolePeer::Task;
        return verdict;
    }
    // Nobody holds it any more: a client that sent its request and went cannot be told apart.
    if (peer->inode == 0) {
        verdict.error = "the client's socket has no owner";
        return verdict;
    }
    // Catches tasks that moved out of the service's cgroup, and is the main search when there is
    // no such cgroup.
    if (auto added = add_descendants(scope, tasks); !added) {
        verdict.error = std::move(added).error();
        return verdict;
    }
    // The service's cgroup lists the agent itself, which is not one of its own tasks.
    tasks.pids.erase(scope.agent_pid);
    // Each search checked its own count, but the two sets together can still exceed the limit.
    if (tasks.pids.size() > scope.max_processes) {
        verdict.error = fmt::format("more than {} processes to look at", scope.max_processes);
        return verdict;
    }
    const std::string link = fmt::format("socket:[{}]", peer->inode);
    for (pid_t pid : tasks.pids) {
        auto held = holds(pid, link);
        // One unreadable process ends the search with an error, because it might be the one
        // holding the socket.
        if (!held) {
            verdict.error = std::move(held).error();
            return verdict;
        }
        if (*held) {
            verdict.kind = ConsolePeer::Task;
            // The pid is known only on this path; a match by cgroup names no process.
            verdict.pid = pid;
            return verdict;
        }
    }
    verdict.kind = ConsolePeer::Person;
    return verdict;
}

}  // namespace quarvel::agent
