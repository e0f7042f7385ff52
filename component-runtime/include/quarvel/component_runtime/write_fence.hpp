// The write fence: a component process, and everything it starts, may create, change, remove
// or rename files only beneath a few directories, enforced by the kernel (Landlock). Reading
// and executing are left as they are. The fence is put on in the child between fork and
// exec, together with "no new privileges", so set-uid helpers cannot step outside it and it
// holds for a process running as root just the same.
#pragma once

#include <filesystem>
#include <vector>

namespace quarvel::component_runtime {

// What the kernel offers: its Landlock ABI version (1 and up), or 0 with the errno that said
// no (ENOSYS: not built in, EOPNOTSUPP: turned off at boot).
struct LandlockSupport {
    int abi = 0;
    int error = 0;
};

// Asks the running kernel.
LandlockSupport probe_landlock() noexcept;

using LandlockProbe = LandlockSupport (*)();

// Besides these directories a fenced process may write to a few device files commands rely
// on: /dev/null, /dev/zero, /dev/full, /dev/tty, /dev/ptmx and the terminals under /dev/pts
// (those present), but create nothing there.
struct WriteFence {
    std::vector<std::filesystem::path> writable;  // existing directories; writes allowed beneath each
    LandlockProbe probe = probe_landlock;         // tests put a kernel without Landlock here
};

}  // namespace quarvel::component_runtime
