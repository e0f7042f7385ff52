#include "landlock.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

// An older header lacks the rights of later ABIs; their values are fixed by the kernel.
#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif
#ifndef __NR_landlock_add_rule
#define __NR_landlock_add_rule 445
#endif
#ifndef __NR_landlock_restrict_self
#define __NR_landlock_restrict_self 446
#endif

namespace quarvel::component_runtime {
namespace {

using platform::FileDescriptor;
using platform::os_error_text;

// Every right that writes, as ABI 1 knows them.
constexpr std::uint64_t write_rights_abi1 =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;
// What a device file is granted: writing to it, not creating anything beside it.
constexpr std::uint64_t device_rights =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV;

constexpr const char* devices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty", "/dev/ptmx", "/dev/pts"};

// The write rights an ABI handles: renames and links across directories (REFER) from 2,
// truncation from 3, device ioctls from 5. Without REFER handled, ABI 1 refuses them all.
std::uint64_t handled_rights(int abi) {
    std::uint64_t rights = write_rights_abi1;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}

int add_rule(int ruleset, int parent, std::uint64_t rights) {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights;
    rule.parent_fd = parent;
    return ::syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0 ? 0 : errno;
}

}  // namespace

LandlockSupport probe_landlock() noexcept {
    const long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return {0, abi < 0 ? errno : 0};
    return {static_cast<int>(abi), 0};
}

namespace detail {

Result<FileDescriptor> build_write_fence(const WriteFence& fence) {
    const LandlockSupport support = fence.probe ? fence.probe() : probe_landlock();
    if (support.abi < 1)
        return fail(support.error != 0
                        ? fmt::format("the kernel offers no Landlock: {}", os_error_text(support.error))
                        : std::string("the kernel offers no Landlock"));
    const std::uint64_t handled = handled_rights(support.abi);

    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = handled;
    FileDescriptor ruleset(
        static_cast<int>(::syscall(__NR_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
    if (!ruleset.valid()) return fail(fmt::format("create Landlock ruleset: {}", os_error_text(errno)));

    for (const auto& dir : fence.writable) {
        FileDescriptor opened(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!opened.valid()) return fail(fmt::format("open writable directory {}: {}", dir.string(), os_error_text(errno)));
        if (const int error = add_rule(ruleset.get(), opened.get(), handled))
            return fail(fmt::format("allow writes beneath {}: {}", dir.string(), os_error_text(error)));
    }
    for (const char* device : devices) {
        FileDescriptor opened(::open(device, O_PATH | O_CLOEXEC));
        if (!opened.valid()) {
            if (errno == ENOENT) continue;  // absent here: nothing to allow
            return fail(fmt::format("open {}: {}", device, os_error_text(errno)));
        }
        if (const int error = add_rule(ruleset.get(), opened.get(), device_rights & handled))
            return fail(fmt::format("allow writes to {}: {}", device, os_error_text(error)));
    }
    return ruleset;
}

int enter_write_fence(int ruleset_fd) noexcept {
    // Landlock asks for it of an unprivileged process; we want it of a privileged one too.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (::syscall(__NR_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
    return 0;
}

}  // namespace detail
}  // namespace quarvel::component_runtime
