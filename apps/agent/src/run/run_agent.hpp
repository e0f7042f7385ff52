// `quarvel-agent run`: start-up, then the connection loop that connects to the Gateway,
// brings each new session up to date and serves it (heartbeats, cancellation and task polls,
// task workers) until the session is lost or the agent is told to stop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "config/timing.hpp"
#include "enrollment/enrollment.hpp"
#include "gateway/http_client.hpp"
#include "quarvel/core/result.hpp"
#include "runtime/progress.hpp"
#include "run/task_workers.hpp"
#include "scheduler/capacity_controller.hpp"

namespace quarvel::agent {

struct RunRequest {
    std::string gateway_url;
    std::optional<std::string> token;
    bool once = false;
};

// Everything `run` takes from its surroundings. The binary uses the defaults with the
// settings read by the dispatcher; tests shorten the timings, seed the random source and
// trust their own Gateway through `runtime_client` and `enrollment_client`.
struct RunEnvironment {
    Settings settings;
    Timing timing;
    std::shared_ptr<const Clock> clock = system_clock();
    std::shared_ptr<RandomSource> random = uuid_random_source();
    // Options of the runtime client; its time limits are taken from `timing`.
    HttpClientOptions runtime_client;
    EnrollmentClientFactory enrollment_client = production_enrollment_client();
    // When set, `run` observes this flag and installs no signal listener of its own.
    ShutdownFlag shutdown;
    // Where the capacity controller samples the machine's load and counts its processors.
    LoadSource load_source;
    // Workers that already hold tasks when the loop starts (tests of draining); normally none.
    std::shared_ptr<TaskWorkers> workers;
};

// Success on a normal stop (shutdown, or `once` after coming online); otherwise the text of
// the fatal condition.
boost::asio::awaitable<Status> run_agent(RunRequest request, RunEnvironment environment);

}  // namespace quarvel::agent
