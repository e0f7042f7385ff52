// Sample /proc/loadavg and /proc/meminfo texts in a temporary directory, and a LoadSource that
// reads them with a chosen processor count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "quarvel/testing/temp_dir.hpp"
#include "scheduler/capacity_controller.hpp"

namespace quarvel::agent::test {

inline std::string loadavg_text(std::string_view load1) { return fmt::format("{} 0.52 0.48 2/913 40211\n", load1); }

// A realistic meminfo with MemTotal first and MemAvailable third.
inline std::string meminfo_text(std::uint64_t total, std::uint64_t available) {
    return fmt::format(
        "MemTotal:       {} kB\nMemFree:         1048576 kB\nMemAvailable:   {} kB\nBuffers:          204800 kB\n"
        "Cached:         2097152 kB\nSwapTotal:             0 kB\n",
        total, available);
}

class LoadFiles {
public:
    LoadFiles() : dir_("quarvel-load") {}

    // Writes both files; returns a source reading them with `cpus` processors.
    LoadSource write(const std::string& loadavg, const std::string& meminfo, std::optional<std::uint64_t> cpus) {
        testing::write_file(dir_ / "loadavg", loadavg);
        testing::write_file(dir_ / "meminfo", meminfo);
        return source(cpus);
    }

    // A quiet machine: load ratio 0.1, half the memory available.
    LoadSource quiet(std::uint64_t cpus) {
        return write(loadavg_text(fmt::format("{:.2f}", 0.1 * static_cast<double>(cpus))), meminfo_text(1000, 500),
                     cpus);
    }

    LoadSource source(std::optional<std::uint64_t> cpus) const {
        LoadSource source;
        source.loadavg = dir_ / "loadavg";
        source.meminfo = dir_ / "meminfo";
        source.processors = [cpus] { return cpus; };
        return source;
    }

    const testing::TempDir& dir() const { return dir_; }

private:
    testing::TempDir dir_;
};

}  // namespace quarvel::agent::test
