// The adaptive capacity controller: moves the admission limit between a floor and the hard
// limit from the machine's one-minute load average per processor and its share of available
// memory, read from /proc on each refresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace quarvel::agent {

enum class CapacityReason : std::uint8_t {
    Disabled = 0,
    Stable = 1,
    ScaleUp = 2,
    CpuPressure = 3,
    MemoryPressure = 4,
    CriticalPressure = 5,
    SampleUnavailable = 6,
};

// "disabled", "stable", "scale_up", "cpu_pressure", "memory_pressure", "critical_pressure",
// "sample_unavailable".
std::string_view capacity_reason_text(CapacityReason reason);

// The outcome of one refresh. cpu_count and the ratios mean something only when sampled.
struct CapacitySample {
    bool sampled = false;
    std::uint64_t cpu_count = 0;
    double load_ratio = 0;           // one-minute load average / cpu_count
    double mem_available_ratio = 0;  // MemAvailable / MemTotal
    std::uint64_t previous = 0;
    std::uint64_t current = 0;
    CapacityReason reason = CapacityReason::Disabled;
};

// Where refresh reads the machine's state; tests point it at files of their own.
struct LoadSource {
    std::filesystem::path loadavg = "/proc/loadavg";
    std::filesystem::path meminfo = "/proc/meminfo";
    // The processor count; nothing means unknown (counted as 4).
    std::function<std::optional<std::uint64_t>()> processors;  // empty: available_processors

    std::optional<std::uint64_t> processor_count() const;
};

// The first blank-separated field of a /proc/loadavg text as a number.
std::optional<double> parse_load1(std::string_view loadavg);

struct MemoryFigures {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};
// The numbers after "MemTotal:" and "MemAvailable:" in a /proc/meminfo text, in any order.
std::optional<MemoryFigures> parse_meminfo(std::string_view meminfo);

class AdaptiveCapacityController {
public:
    // max_limit = clamp(hard_limit, 1, 64); min_limit = min(max_limit, 4);
    // current = initial_admission_limit kept within min_limit..max_limit.
    AdaptiveCapacityController(std::uint64_t hard_limit, std::uint64_t initial_admission_limit, bool adaptive,
                               LoadSource source = {});

    std::uint64_t min_limit() const { return min_limit_; }
    std::uint64_t max_limit() const { return max_limit_; }
    std::uint64_t current() const { return current_; }
    bool adaptive() const { return adaptive_; }

    // Adaptive off: current becomes max_limit ("disabled"). On: samples the machine and
    // applies the first matching pressure rule; an unreadable or malformed sample keeps
    // current ("sample_unavailable").
    CapacitySample refresh();

private:
    std::uint64_t min_limit_;
    std::uint64_t max_limit_;
    std::uint64_t current_;
    bool adaptive_;
    LoadSource source_;
};

}  // namespace quarvel::agent
