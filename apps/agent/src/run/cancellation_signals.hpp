// The cancellation signals of the run loop, sent beside it and never on its path: a "process"
// component that hangs on "cancel" holds up no heartbeat, no poll and no drain. The loop asks
// the kernel for each id itself (the kernel is its own); the component calls then run here, at
// most `at_once` at a time on a pool of their own, so task workers' journal writes never queue
// behind them. Besides those, at most `waiting_limit` admitted calls wait for their turn.
//
//   auto chosen = signals.select(ids);   // the ids to admit now; the rest are reported
//   ... admit each chosen id with the kernel, then signals.send(std::move(admitted));
//   co_await signals.stop();             // at the end of the run: drop the waiting ones and
//                                        // let the calls in flight end (each within its limit)
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/timing.hpp"
#include "execution/process_cancellation.hpp"
#include "quarvel/core/identifiers.hpp"

namespace quarvel::agent {

// "Agent process cancellation signal failed task_id={}: {}", the one line of a failed attempt.
void report_cancellation_failure(const TaskId& task_id, std::string_view error);

class CancellationSignals {
public:
    static constexpr std::size_t default_at_once = 4;
    static constexpr std::size_t default_waiting_limit = 64;

    // `executor` is the run loop's own (a strand): every member is called there, and the
    // senders run there between their component calls.
    CancellationSignals(boost::asio::any_io_executor executor, Millis call_limit,
                        std::size_t at_once = default_at_once, std::size_t waiting_limit = default_waiting_limit);
    ~CancellationSignals();
    CancellationSignals(const CancellationSignals&) = delete;
    CancellationSignals& operator=(const CancellationSignals&) = delete;

    // Of one poll's ids, taken in order and at most the 64 asked for: the ones to admit now.
    // An id already waiting or being signalled is left out (that attempt answers this request
    // too, so a Gateway listing the same ids at every poll queues nothing more); an id for
    // which no place is free gets its failure line at once.
    std::vector<TaskId> select(const std::vector<TaskId>& ids);

    // Queues one admitted call and starts a sender when fewer than `at_once` run. A failed
    // call gets its line from the sender.
    void send(AdmittedCancellation cancellation);

    // Ids waiting or being signalled.
    std::size_t pending() const;

    // Drops the calls still waiting and completes once no call is in flight.
    boost::asio::awaitable<void> stop();

    // Shared with the senders, which may outlive this object by one call.
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quarvel::agent
