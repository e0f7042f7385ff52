// The run loop's set of task workers: each worker is a coroutine started on the runtime; the
// loop counts the workers it still holds (until it has collected their endings) and collects
// endings either without waiting or as one of the events it waits for. It also knows which
// tasks are still running, so that a resume never declares one of them lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "execution/task_worker.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/records.hpp"

namespace quarvel::agent {

struct WorkerEnding {
    enum class Kind { Success, Error, Crash };
    Kind kind = Kind::Success;
    std::string text;  // the error text, or what the crash said
    bool gateway_answered = false;  // an error only: see WorkerFailure
};

// Used by the run loop's task only, except that workers report their endings from any thread.
class TaskWorkers {
public:
    explicit TaskWorkers(boost::asio::any_io_executor executor);
    ~TaskWorkers();
    TaskWorkers(const TaskWorkers&) = delete;
    TaskWorkers& operator=(const TaskWorkers&) = delete;

    // Starts `work` as a worker. An exception escaping it is a crash.
    void spawn(boost::asio::awaitable<Status> work);
    // The same, for the task `running` (not completed) claimed in `session`: it is listed by
    // unfinished() until its work has returned, after its outcome is stored and handed off.
    void spawn(boost::asio::awaitable<WorkerStatus> work, std::string session, protocol::TaskCheckpoint running);

    // The tasks whose work has not returned, by the session that claimed them, in task id order.
    using Unfinished = std::map<std::string, std::vector<protocol::TaskCheckpoint>>;
    Unfinished unfinished() const;

    // Workers started and not yet collected (running, or ended and waiting to be collected).
    std::size_t held() const { return held_; }

    // Whether an ending is waiting to be collected.
    bool ending_ready();
    // Every ending available now, without waiting.
    std::vector<WorkerEnding> collect_ready();
    // Completes when an ending may have arrived since the last call (spurious wake-ups are
    // possible; check ending_ready). Cancelling it loses nothing: endings are not taken here.
    boost::asio::awaitable<void> wait_for_ending();
    // One ending; only after ending_ready() said true.
    WorkerEnding collect_one();

private:
    void start(boost::asio::awaitable<WorkerStatus> work, std::uint64_t number);

    // Endings wait in a queue; the doorbell only wakes the loop, so a wait cancelled by a
    // competing event can never swallow an ending.
    struct Shared {
        using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
        explicit Shared(const boost::asio::any_io_executor& executor) : doorbell(executor, 1) {}
        mutable std::mutex mutex;
        std::deque<WorkerEnding> endings;
        // Running labelled tasks by spawn number: session and checkpoint.
        std::map<std::uint64_t, std::pair<std::string, protocol::TaskCheckpoint>> running;
        std::uint64_t spawned = 0;
        Doorbell doorbell;
        void push(WorkerEnding ending, std::uint64_t number);
    };
    boost::asio::any_io_executor executor_;
    std::shared_ptr<Shared> shared_;
    std::size_t held_ = 0;
};

}  // namespace quarvel::agent
