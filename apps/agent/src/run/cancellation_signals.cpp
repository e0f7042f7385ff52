// Sending admitted cancellation calls beside the run loop, a few at a time.
#include "run/cancellation_signals.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarvel/core/event_line.hpp"
#include "runtime/blocking_pool.hpp"
#include "session/session_polls.hpp"

namespace quarvel::agent {

namespace asio = boost::asio;

void report_cancellation_failure(const TaskId& task_id, std::string_view error) {
    err_line("Agent process cancellation signal failed task_id={}: {}", task_id.str(), error);
}

struct CancellationSignals::State {
    State(asio::any_io_executor executor_, Millis call_limit_, std::size_t at_once_, std::size_t waiting_limit_)
        : executor(std::move(executor_)),
          call_limit(call_limit_),
          at_once(std::max<std::size_t>(at_once_, 1)),
          waiting_limit(waiting_limit_),
          pool(at_once),
          idle(executor, 1) {}

    asio::any_io_executor executor;
    Millis call_limit;
    std::size_t at_once;
    std::size_t waiting_limit;
    BlockingPool pool;  // one thread per call in flight
    std::deque<AdmittedCancellation> waiting;
    std::set<std::string> pending;  // ids waiting or in flight
    std::size_t senders = 0;
    bool stopping = false;
    // Rung when the last sender ends; one ring is enough to wake the one waiter, stop().
    asio::experimental::channel<void(boost::system::error_code)> idle;
};

namespace {

// Takes waiting calls one after another until none is left or the signals stop.
asio::awaitable<void> send_waiting(std::shared_ptr<CancellationSignals::State> state) {
    while (!state->stopping && !state->waiting.empty()) {
        auto next = std::move(state->waiting.front());
        state->waiting.pop_front();
        auto call = [&next, limit = state->call_limit] { return send_process_cancellation(next, limit); };
        Status sent;
        try {
            sent = co_await run_blocking(state->pool, std::move(call));
        } catch (const std::exception& e) {
            sent = fail(e.what());
        }
        state->pending.erase(next.task_id.str());
        if (!sent) report_cancellation_failure(next.task_id, sent.error());
    }
    if (--state->senders == 0) state->idle.try_send(boost::system::error_code{});
}

}  // namespace

CancellationSignals::CancellationSignals(asio::any_io_executor executor, Millis call_limit, std::size_t at_once,
                                         std::size_t waiting_limit)
    : state_(std::make_shared<State>(std::move(executor), call_limit, at_once, waiting_limit)) {}

CancellationSignals::~CancellationSignals() {
    state_->stopping = true;
    state_->waiting.clear();
}

std::vector<TaskId> CancellationSignals::select(const std::vector<TaskId>& ids) {
    std::vector<TaskId> chosen;
    if (state_->stopping) return chosen;
    const std::size_t asked = std::min<std::size_t>(ids.size(), max_tasks_per_poll);
    // Every chosen id will be pending: at most `at_once` in flight and `waiting_limit` waiting.
    const std::size_t places = state_->at_once + state_->waiting_limit;
    std::size_t room = places - std::min(places, state_->pending.size());
    std::set<std::string> seen;
    for (std::size_t i = 0; i < asked; ++i) {
        const auto& id = ids[i];
        if (state_->pending.contains(id.str()) || !seen.insert(id.str()).second) continue;
        if (room == 0) {
            report_cancellation_failure(id, "too many process cancellations waiting");
            continue;
        }
        --room;
        chosen.push_back(id);
    }
    return chosen;
}

void CancellationSignals::send(AdmittedCancellation cancellation) {
    if (state_->stopping) return;
    state_->pending.insert(cancellation.task_id.str());
    state_->waiting.push_back(std::move(cancellation));
    if (state_->senders >= state_->at_once) return;
    ++state_->senders;
    asio::co_spawn(state_->executor, send_waiting(state_), asio::detached);
}

std::size_t CancellationSignals::pending() const { return state_->pending.size(); }

asio::awaitable<void> CancellationSignals::stop() {
    state_->stopping = true;
    for (const auto& dropped : state_->waiting) state_->pending.erase(dropped.task_id.str());
    state_->waiting.clear();
    while (state_->senders > 0) {
        boost::system::error_code woken;
        co_await state_->idle.async_receive(asio::redirect_error(asio::use_awaitable, woken));
    }
}

}  // namespace quarvel::agent
