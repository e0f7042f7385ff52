// The two moments the run loop applies the capacity controller to the scheduler, each with
// its event line on standard error: once at start-up (AGENT_CAPACITY_INIT) and on every
// heartbeat tick while not draining (AGENT_CAPACITY_ADJUST, only when the limit changed).
#pragma once

#include "scheduler/agent_scheduler.hpp"
#include "scheduler/capacity_controller.hpp"
#include "scheduler/capacity_settings.hpp"

namespace quarvel::agent {

// Refreshes once, sets the scheduler's admission limit to the controller's current value and
// writes the AGENT_CAPACITY_INIT line (with the sample's figures, or with its reason when no
// sample was taken).
CapacitySample apply_initial_capacity(AdaptiveCapacityController& controller, const AgentScheduler& scheduler);

// Refreshes, sets the admission limit to the controller's current value and, when that value
// changed, writes the AGENT_CAPACITY_ADJUST line.
CapacitySample apply_capacity_tick(AdaptiveCapacityController& controller, const AgentScheduler& scheduler);

// Everything the run loop keeps for capacity.
struct CapacityRuntime {
    CapacityPlan plan;
    AgentScheduler scheduler;
    AdaptiveCapacityController controller;
};

// Start-up in one call: plans the capacity with the source's processor count, creates the
// scheduler with the initial admission limit and the controller, then apply_initial_capacity.
CapacityRuntime start_capacity(const CapacitySettings& settings, LoadSource source = {});

}  // namespace quarvel::agent
