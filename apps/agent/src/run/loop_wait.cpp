#include "run/loop_wait.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "config/clock_wait.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::vector<LoopEvent> ready_events(const LoopWaitInputs& in, SteadyTime now) {
    std::vector<LoopEvent> ready;
    if (in.recovery && in.recovery->ready(now)) ready.push_back(LoopEvent::RecoveryTick);
    if (in.heartbeat->ready(now)) ready.push_back(LoopEvent::HeartbeatTick);
    if (in.workers->held() > 0 && in.workers->ending_ready()) ready.push_back(LoopEvent::WorkerEnded);
    return ready;
}

asio::awaitable<void> sleep_until(const Clock& clock, SteadyTime deadline) { co_await wait_until(clock, deadline); }

}  // namespace

void Interval::consume(SteadyTime now) {
    next_ += period_;
    if (next_ <= now) {
        auto behind = (now - next_) / period_ + 1;
        next_ += behind * period_;
    }
}

asio::awaitable<LoopEvent> wait_for_loop_event(LoopWaitInputs in, RandomSource& random) {
    auto pick = [&](std::vector<LoopEvent> ready, SteadyTime now) {
        auto event = ready[random.next_u64() % ready.size()];
        if (event == LoopEvent::HeartbeatTick) in.heartbeat->consume(now);
        if (event == LoopEvent::RecoveryTick) in.recovery->consume(now);
        return event;
    };

    const Clock& clock = *in.clock;
    auto now = clock.steady_now();
    if (auto ready = ready_events(in, now); !ready.empty()) co_return pick(std::move(ready), now);

    auto deadline = std::min(in.heartbeat->due(), now + in.idle_wait);
    if (in.recovery) deadline = std::min(deadline, in.recovery->due());
    if (in.workers->held() > 0)
        co_await (sleep_until(clock, deadline) || in.workers->wait_for_ending());
    else
        co_await sleep_until(clock, deadline);

    now = clock.steady_now();
    if (auto ready = ready_events(in, now); !ready.empty()) co_return pick(std::move(ready), now);
    co_return LoopEvent::Idle;
}

}  // namespace quarvel::agent
