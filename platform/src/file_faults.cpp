#include "quarvel/platform/file_faults.hpp"

#include <atomic>

namespace quarvel::platform {
namespace {

std::atomic<FileFaults*> installed{nullptr};

}  // namespace

ScopedFileFaults::ScopedFileFaults(FileFaults& faults) : previous_(installed.exchange(&faults)) {}

ScopedFileFaults::~ScopedFileFaults() { installed.store(previous_); }

int injected_fault(FileCall call, const std::filesystem::path& path) {
    FileFaults* faults = installed.load(std::memory_order_acquire);
    return faults ? faults->fault(call, path) : 0;
}

}  // namespace quarvel::platform
