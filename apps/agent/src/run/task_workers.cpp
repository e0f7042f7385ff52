#include "run/task_workers.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;

asio::awaitable<WorkerStatus> as_worker_status(asio::awaitable<Status> work) {
    auto status = co_await std::move(work);
    if (!status) co_return fail(WorkerFailure{std::move(status).error()});
    co_return WorkerStatus{};
}

}  // namespace

void TaskWorkers::Shared::push(WorkerEnding ending, std::uint64_t number) {
    {
        std::lock_guard lock(mutex);
        running.erase(number);
        endings.push_back(std::move(ending));
    }
    // A full doorbell already promises a wake-up.
    doorbell.try_send(boost::system::error_code{});
}

TaskWorkers::TaskWorkers(asio::any_io_executor executor)
    : executor_(executor), shared_(std::make_shared<Shared>(executor)) {}

TaskWorkers::~TaskWorkers() { shared_->doorbell.close(); }

void TaskWorkers::spawn(asio::awaitable<Status> work) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(shared_->mutex);
        number = ++shared_->spawned;
    }
    start(as_worker_status(std::move(work)), number);
}

void TaskWorkers::spawn(asio::awaitable<WorkerStatus> work, std::string session, protocol::TaskCheckpoint running) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(shared_->mutex);
        number = ++shared_->spawned;
        shared_->running.emplace(number, std::make_pair(std::move(session), std::move(running)));
    }
    start(std::move(work), number);
}

void TaskWorkers::start(asio::awaitable<WorkerStatus> work, std::uint64_t number) {
    ++held_;
    asio::co_spawn(
        executor_,
        [](asio::awaitable<WorkerStatus> work, std::shared_ptr<Shared> shared,
           std::uint64_t number) -> asio::awaitable<void> {
            WorkerEnding ending;
            try {
                auto status = co_await std::move(work);
                if (!status) {
                    auto failure = std::move(status).error();
                    ending = {WorkerEnding::Kind::Error, std::move(failure.message), failure.gateway_answered};
                }
            } catch (const std::exception& e) {
                ending = {WorkerEnding::Kind::Crash, e.what()};
            } catch (...) {
                ending = {WorkerEnding::Kind::Crash, "unknown failure"};
            }
            shared->push(std::move(ending), number);
        }(std::move(work), shared_, number),
        asio::detached);
}

TaskWorkers::Unfinished TaskWorkers::unfinished() const {
    Unfinished tasks;
    {
        std::lock_guard lock(shared_->mutex);
        for (const auto& [number, task] : shared_->running) tasks[task.first].push_back(task.second);
    }
    for (auto& [session, checkpoints] : tasks)
        std::sort(checkpoints.begin(), checkpoints.end(),
                  [](const auto& a, const auto& b) { return a.task_id.str() < b.task_id.str(); });
    return tasks;
}

bool TaskWorkers::ending_ready() {
    std::lock_guard lock(shared_->mutex);
    return !shared_->endings.empty();
}

WorkerEnding TaskWorkers::collect_one() {
    std::lock_guard lock(shared_->mutex);
    auto ending = std::move(shared_->endings.front());
    shared_->endings.pop_front();
    --held_;
    return ending;
}

std::vector<WorkerEnding> TaskWorkers::collect_ready() {
    std::vector<WorkerEnding> endings;
    while (ending_ready()) endings.push_back(collect_one());
    return endings;
}

asio::awaitable<void> TaskWorkers::wait_for_ending() {
    if (ending_ready()) co_return;
    boost::system::error_code ignored;
    co_await shared_->doorbell.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace quarvel::agent
