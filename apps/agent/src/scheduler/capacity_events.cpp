#include "scheduler/capacity_events.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "quarvel/core/event_line.hpp"

namespace quarvel::agent {
namespace {

std::uint32_t saturated_u32(std::uint64_t count) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

CapacitySample apply_initial_capacity(AdaptiveCapacityController& controller, const AgentScheduler& scheduler) {
    auto sample = controller.refresh();
    scheduler.set_admission_limit(controller.current());
    if (sample.sampled) {
        err_line(
            "AGENT_CAPACITY_INIT adaptive={} hard_limit={} admission_limit={} process_concurrency={} cpu_count={} "
            "load_ratio={:.3f} mem_available_ratio={:.3f}",
            controller.adaptive(), scheduler.hard_limit(), scheduler.admission_limit(), scheduler.process_concurrency(),
            sample.cpu_count, sample.load_ratio, sample.mem_available_ratio);
    } else {
        err_line("AGENT_CAPACITY_INIT adaptive={} hard_limit={} admission_limit={} process_concurrency={} reason={}",
                 controller.adaptive(), scheduler.hard_limit(), scheduler.admission_limit(), scheduler.process_concurrency(),
                 capacity_reason_text(sample.reason));
    }
    return sample;
}

CapacitySample apply_capacity_tick(AdaptiveCapacityController& controller, const AgentScheduler& scheduler) {
    auto sample = controller.refresh();
    scheduler.set_admission_limit(controller.current());
    if (sample.current == sample.previous) return sample;
    if (sample.sampled) {
        err_line(
            "AGENT_CAPACITY_ADJUST previous={} current={} hard_limit={} running={} queued={} reason={} cpu_count={} "
            "load_ratio={:.3f} mem_available_ratio={:.3f}",
            sample.previous, sample.current, scheduler.hard_limit(), saturated_u32(scheduler.running()),
            saturated_u32(scheduler.queued()), capacity_reason_text(sample.reason), sample.cpu_count, sample.load_ratio,
            sample.mem_available_ratio);
    } else {
        err_line("AGENT_CAPACITY_ADJUST previous={} current={} hard_limit={} running={} queued={} reason={}",
                 sample.previous, sample.current, scheduler.hard_limit(), saturated_u32(scheduler.running()),
                 saturated_u32(scheduler.queued()), capacity_reason_text(sample.reason));
    }
    return sample;
}

CapacityRuntime start_capacity(const CapacitySettings& settings, LoadSource source) {
    auto plan = plan_capacity(settings, source.processor_count());
    AgentScheduler scheduler(plan.hard_limit, plan.process_concurrency);
    scheduler.set_admission_limit(plan.initial_admission_limit);
    AdaptiveCapacityController controller(plan.hard_limit, plan.initial_admission_limit, plan.adaptive,
                                          std::move(source));
    apply_initial_capacity(controller, scheduler);
    return {plan, std::move(scheduler), std::move(controller)};
}

}  // namespace quarvel::agent
