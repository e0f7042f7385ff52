// Ending everything a process started, wherever it went: the calling process, made a child
// subreaper, receives every orphan among its descendants, so a process that left its group
// or its session (a shell's child, a daemon) is still found below it and killed.
//
//   become_subreaper();               // before starting anything
//   ...
//   end_descendants({});               // SIGKILL every descendant, reap them, return when none is left
//
// end_descendants uses only system calls (no allocation, no locks), so a process forked from a
// multi-threaded one may call it before or without exec.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace quarvel::component_runtime {

// Makes the calling process the reaper of its orphaned descendants. False when the kernel refuses.
bool become_subreaper() noexcept;

// Kills every descendant of the calling process with SIGKILL, except the processes in
// `spared` and what lies below them, reaps its children, and returns once no other child
// is left (spared children may remain). Found through /proc, not through process groups.
void end_descendants(const pid_t* spared, std::size_t spared_count) noexcept;
inline void end_descendants() noexcept { end_descendants(nullptr, 0); }

}  // namespace quarvel::component_runtime
