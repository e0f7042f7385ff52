// A seam for tests: the durable write and its steps ask it before each system call whether
// that call should fail, so a test can make one write, flush, rename or mode change fail the
// way a full disk, a read-only mount or a dying device makes it fail, and check that nothing
// was lost. Nothing in the agent installs one; without one the calls run untouched, and the
// check costs one atomic load.
//
//   struct FailSync final : FileFaults {
//       int fault(FileCall call, const fs::path&) override { return call == FileCall::Sync ? EIO : 0; }
//   } faults;
//   ScopedFileFaults installed(faults);
//   write_durable_file(...);  // "persist ...: Input/output error (os error 5)"
#pragma once

#include <filesystem>

namespace quarvel::platform {

// The system calls the durable write makes.
enum class FileCall {
    Open,    // the temporary file, or a directory to flush
    Chmod,   // the temporary file's or a target's mode
    Write,   // content and final line feed
    Sync,    // a file's or a directory's flush
    Close,
    Rename,  // activation onto the target
};

class FileFaults {
public:
    virtual ~FileFaults() = default;
    // The errno value `call` on `path` fails with, or 0 to let it run. Called from whichever
    // thread writes, so an implementation that keeps state must guard it.
    virtual int fault(FileCall call, const std::filesystem::path& path) = 0;
};

// Installs `faults` process-wide for its lifetime, then puts back what was there before.
class ScopedFileFaults {
public:
    explicit ScopedFileFaults(FileFaults& faults);
    ~ScopedFileFaults();
    ScopedFileFaults(const ScopedFileFaults&) = delete;
    ScopedFileFaults& operator=(const ScopedFileFaults&) = delete;

private:
    FileFaults* previous_;
};

// The errno value the installed faults give `call` on `path`; 0 when none is installed.
int injected_fault(FileCall call, const std::filesystem::path& path);

}  // namespace quarvel::platform
