// Building the write fence's Landlock ruleset in the host, and entering it in the child.
#pragma once

#include "quarvel/component_runtime/write_fence.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/platform/io.hpp"

namespace quarvel::component_runtime::detail {

// A ruleset (close-on-exec) that handles every write right the kernel's ABI knows and grants
// them beneath the fence's directories and on the device files. Fails when the probe finds no
// Landlock or the kernel refuses a step; the text says which.
Result<platform::FileDescriptor> build_write_fence(const WriteFence& fence);

// In the child between fork and exec: "no new privileges", then the ruleset on the calling
// process. System calls only, so it is safe after a fork from a multi-threaded process.
// Returns 0, or the errno of the step that failed.
int enter_write_fence(int ruleset_fd) noexcept;

}  // namespace quarvel::component_runtime::detail
