// Asking the host's keeper to keep a process past its call.
#include "quarvel/component_sdk/keeper.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarvel::component_sdk {
namespace {

constexpr int channel_fd = 3;

// Descriptor 3 may be closed or belong to something else, so it counts as the channel only if it
// is a Unix-domain SOCK_SEQPACKET socket.
bool is_keeper_channel() {
    int type = 0, domain = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(channel_fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) return false;
    // getsockopt overwrites the size with the length it stored, so it is set again.
    size = sizeof domain;
    return ::getsockopt(channel_fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

}  // namespace

void claim_keeper_channel() {
    // Programs this process executes later will not inherit the channel.
    if (is_keeper_channel()) ::fcntl(channel_fd, F_SETFD, FD_CLOEXEC);
}

// Sends this process's id and blocks for a one-byte reply carrying a descriptor. Returns that
// descriptor, which the caller then owns, or -1.
int keep_past_call() {
    if (!is_keeper_channel()) return -1;
    const pid_t self = ::getpid();
    ssize_t sent;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    do sent = ::send(channel_fd, &self, sizeof self, MSG_NOSIGNAL); while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof self)) return -1;
    char ok = 0;
    iovec data{&ok, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do got = ::recvmsg(channel_fd, &message, MSG_CMSG_CLOEXEC); while (got < 0 && errno == EINTR);
    if (got != 1 || ok != 1) return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) return -1;
    int life = -1;
    std::memcpy(&life, CMSG_DATA(header), sizeof life);
    return life;
}

}  // namespace quarvel::component_sdk
