#include "scheduler/capacity_settings.hpp"

#include <algorithm>
#include <thread>

#include <sched.h>

#include "config/settings.hpp"

namespace quarvel::agent {
namespace {

constexpr std::uint64_t unknown_processor_count = 4;

std::uint64_t known_or_default(std::optional<std::uint64_t> cpus) {
    return cpus && *cpus > 0 ? *cpus : unknown_processor_count;
}

}  // namespace

std::optional<std::uint64_t> available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::uint64_t>(count);
    }
    if (unsigned count = std::thread::hardware_concurrency(); count > 0) return count;
    return std::nullopt;
}

std::uint64_t recommended_hard_limit(std::optional<std::uint64_t> cpus) {
    return std::clamp<std::uint64_t>(known_or_default(cpus), 4, 32);
}

std::uint64_t recommended_hard_limit() { return recommended_hard_limit(available_processors()); }

std::uint64_t recommended_process_concurrency(std::uint64_t hard_limit, std::optional<std::uint64_t> cpus) {
    if (hard_limit == 0) return 1;
    std::uint64_t n = known_or_default(cpus);
    std::uint64_t half = n / 2 + n % 2;
    return std::min({hard_limit, std::max<std::uint64_t>(half, 2), max_hard_limit});
}

std::uint64_t recommended_process_concurrency(std::uint64_t hard_limit) {
    return recommended_process_concurrency(hard_limit, available_processors());
}

CapacityPlan plan_capacity(const CapacitySettings& settings, std::optional<std::uint64_t> cpus) {
    CapacityPlan plan;
    plan.hard_limit = resolve_hard_limit(settings.max_inflight, recommended_hard_limit(cpus));
    plan.process_concurrency = resolve_process_concurrency(
        settings.process_concurrency, recommended_process_concurrency(plan.hard_limit, cpus), plan.hard_limit);
    plan.adaptive = settings.adaptive;
    plan.initial_admission_limit =
        settings.adaptive ? std::clamp<std::uint64_t>(plan.hard_limit, 1, 8) : plan.hard_limit;
    return plan;
}

}  // namespace quarvel::agent
