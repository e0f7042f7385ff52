// The capacity the agent starts with: the hard limit on running tasks, the process task
// concurrency, whether the admission limit adapts to the machine's load, and the initial
// admission limit, from the settings and the processor count.
#pragma once

#include <cstdint>
#include <optional>

namespace quarvel::agent {

// Processors available to this process (its CPU affinity set, else the hardware thread
// count); nothing when neither can be determined.
std::optional<std::uint64_t> available_processors();

// clamp(cpus, 4, 32); 4 when the count is unknown (nothing or 0).
std::uint64_t recommended_hard_limit(std::optional<std::uint64_t> cpus);
std::uint64_t recommended_hard_limit();
// min(hard_limit, max(ceil(n / 2), 2), 64) with n = cpus (4 when unknown); 1 when hard_limit
// is 0.
std::uint64_t recommended_process_concurrency(std::uint64_t hard_limit, std::optional<std::uint64_t> cpus);
std::uint64_t recommended_process_concurrency(std::uint64_t hard_limit);

// The raw capacity settings as the settings snapshot holds them: QUARVEL_VAVU_MAX_INFLIGHT and
// QUARVEL_VAVU_PROCESS_CONCURRENCY (nothing when unset or unparsable) and
// QUARVEL_VAVU_ADAPTIVE_CAPACITY.
struct CapacitySettings {
    std::optional<std::uint64_t> max_inflight;
    std::optional<std::uint64_t> process_concurrency;
    bool adaptive = true;
};

struct CapacityPlan {
    std::uint64_t hard_limit = 1;           // 1..64
    std::uint64_t process_concurrency = 1;  // 1..hard_limit
    bool adaptive = true;
    std::uint64_t initial_admission_limit = 1;  // min(hard_limit, 8) when adaptive, else hard_limit
};

// Resolves the settings with the recommendations for `cpus` processors.
CapacityPlan plan_capacity(const CapacitySettings& settings, std::optional<std::uint64_t> cpus);

}  // namespace quarvel::agent
