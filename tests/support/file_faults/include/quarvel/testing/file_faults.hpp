// Makes one system call of the durable write fail, for as long as the object lives:
//
//   FailCall faults(FileCall::Sync, dir / "record.json.tmp", ENOSPC);
//   write_durable_file(...);  // "persist record: No space left on device (os error 28)"
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <utility>

#include "quarvel/platform/file_faults.hpp"

namespace quarvel::testing {

class FailCall final : public platform::FileFaults {
public:
    using PathMatch = std::function<bool(const std::filesystem::path&)>;

    // Fails `times` calls from the `nth` on (counting from 1) of kind `call` on a path that
    // `matches` with `error`; every other call runs.
    FailCall(platform::FileCall call, PathMatch matches, int error, int nth = 1, int times = 1)
        : call_(call), matches_(std::move(matches)), error_(error), nth_(nth), times_(times), installed_(*this) {}
    // The same for exactly `path`.
    FailCall(platform::FileCall call, std::filesystem::path path, int error, int nth = 1, int times = 1)
        : FailCall(call, [path = std::move(path)](const std::filesystem::path& p) { return p == path; }, error, nth,
                   times) {}

    int fault(platform::FileCall call, const std::filesystem::path& path) override {
        if (call != call_ || !matches_(path)) return 0;
        const int seen = ++seen_;
        return seen >= nth_ && seen - nth_ < times_ ? error_ : 0;
    }

    // Whether the call came, so a test can tell a fault that never fired from one that did.
    bool fired() const { return seen_ >= nth_; }

private:
    platform::FileCall call_;
    PathMatch matches_;
    int error_;
    int nth_;
    int times_;
    std::atomic<int> seen_{0};
    platform::ScopedFileFaults installed_;
};

}  // namespace quarvel::testing
