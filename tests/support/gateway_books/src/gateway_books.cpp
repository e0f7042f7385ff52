#include "quarvel/testing/gateway_books.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

namespace quarvel::testing {

using nlohmann::json;

const char* state_name(GatewayBooks::State state) {
    switch (state) {
        case GatewayBooks::State::Queued: return "queued";
        case GatewayBooks::State::Accepted: return "accepted";
        case GatewayBooks::State::Rejected: return "rejected";
        case GatewayBooks::State::Completed: return "completed";
        case GatewayBooks::State::Lost: return "lost";
    }
    return "?";
}

GatewayBooks::~GatewayBooks() { gw_.stop(); }

GatewayBooks::GatewayBooks(FakeGateway& gw, std::string device_id) : gw_(gw) {
    gw.respond("/v3/device/enroll", Answer::json(200, {{"device_id", device_id}, {"credential_id", "c-1"}}));
    gw.respond("/v3/device/challenge", Answer::json(200, {{"nonce", "n-1"}}));
    gw.respond("/v3/device/heartbeat", {200, ""});
    gw.respond("/v3/device/tasks/cancellations", {200, "[]"});
    gw.respond_with("/v3/device/connect", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        const auto id = fmt::format("s-{:04}", ++sessions_);
        return booked(Answer::json(200, {{"session_id", id},
                                         {"session_token", "tok-" + id},
                                         {"heartbeat_interval_ms", 100},
                                         {"server_time_ms", 1}}));
    });
    gw.respond_with("/v3/device/tasks/poll-batch", [this](const RecordedRequest& r) { return poll(r); });
    // Each request is booked, then announced, so a test can act (kill the agent, fill its
    // disk) before the agent has the answer.
    gw.respond_with("/v3/device/tasks/accepted",
                    [this](const RecordedRequest& r) { return then_notify("accepted", r, book_acceptance(r)); });
    gw.respond_with("/v3/device/tasks/rejected", [this](const RecordedRequest& r) { return book_rejection(r); });
    gw.respond_with("/v3/device/tasks/completed",
                    [this](const RecordedRequest& r) { return then_notify("completed", r, book_completion(r)); });
    gw.respond_with("/v3/device/tasks/reconcile-completion", [this](const RecordedRequest& r) { return reconcile(r); });
    gw.respond_with("/v3/device/resume",
                    [this](const RecordedRequest& r) { return then_notify("resume", r, book_resume(r)); });
}

void GatewayBooks::add_task(json offer) {
    std::lock_guard lock(mutex_);
    Task task;
    task.offer = std::move(offer);
    tasks_[task.offer["task_id"]] = std::move(task);
}

void GatewayBooks::refuse_completions(const std::string& task_id, unsigned times, unsigned status) {
    std::lock_guard lock(mutex_);
    refusals_[task_id] = {times, status};
}

std::vector<std::string> GatewayBooks::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

bool GatewayBooks::settled() const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, task] : tasks_)
        if (task.state == State::Queued || task.state == State::Accepted) return false;
    return true;
}

std::map<std::string, GatewayBooks::Task> GatewayBooks::tasks() const {
    std::lock_guard lock(mutex_);
    return tasks_;
}

GatewayBooks::State GatewayBooks::state_of(const std::string& task_id) const {
    std::lock_guard lock(mutex_);
    return tasks_.at(task_id).state;
}

std::size_t GatewayBooks::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

bool GatewayBooks::wait_for(const std::function<bool(const GatewayBooks&)>& done, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex_);
            seen = bookings_;
        }
        if (done(*this)) return true;
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return bookings_ != seen; })) return false;
    }
}

bool GatewayBooks::wait_for_state(const std::string& task_id, State state, std::chrono::milliseconds limit) const {
    return wait_for([&](const GatewayBooks& books) { return books.state_of(task_id) == state; }, limit);
}

void GatewayBooks::on_request(RequestHook hook) {
    std::lock_guard lock(hook_mutex_);
    hook_ = std::move(hook);
}

void GatewayBooks::notify(const std::string& what, const RecordedRequest& request) {
    std::lock_guard lock(hook_mutex_);
    if (hook_) hook_(what, request);
}

Answer GatewayBooks::then_notify(const std::string& what, const RecordedRequest& request, Answer answer) {
    notify(what, request);
    return answer;
}

// Called with the lock held, after a change to the books (a new session counts).
Answer GatewayBooks::booked(Answer answer) {
    ++bookings_;
    changed_.notify_all();
    return answer;
}

Answer GatewayBooks::poll(const RecordedRequest& r) {
    json offers = json::array();
    {
        std::lock_guard lock(mutex_);
        const std::size_t max = r.json.value("max_tasks", 1u);
        for (const auto& [id, task] : tasks_)
            if (task.state == State::Queued && offers.size() < max) offers.push_back(task.offer);
    }
    if (!offers.empty()) notify("offer", r);
    return Answer(200, offers.dump());
}

Answer GatewayBooks::book_acceptance(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    const std::string id = r.json["accepted"]["task_id"];
    const std::string session = r.json["session_id"];
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return {404, "unknown task"};
    auto& task = it->second;
    if (task.state == State::Queued) {
        task.state = State::Accepted;
        task.session = session;
        return booked({200, ""});
    }
    if (task.state == State::Accepted && task.session == session) return {200, ""};
    return {409, "task is no longer offered"};
}

Answer GatewayBooks::book_rejection(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    const std::string id = r.json["rejected"]["task_id"];
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return {404, "unknown task"};
    auto& task = it->second;
    if (task.state != State::Queued) {
        violations_.push_back(fmt::format("{} rejected while {}", id, state_name(task.state)));
        return {409, "task is no longer offered"};
    }
    task.state = State::Rejected;
    task.rejection = r.json["rejected"]["code"];
    return booked({200, ""});
}

Answer GatewayBooks::book_completion(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    const std::string id = r.json["completed"]["task_id"];
    const json& outcome = r.json["completed"]["outcome"];
    if (auto refusal = refusals_.find(id); refusal != refusals_.end() && refusal->second.first > 0) {
        --refusal->second.first;
        return {refusal->second.second, "refused for the test"};
    }
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return {404, "unknown task"};
    auto& task = it->second;
    switch (task.state) {
        case State::Accepted:
            task.state = State::Completed;
            task.outcome = outcome;
            return booked({200, ""});
        case State::Completed:
            if (task.outcome == outcome) return {200, ""};
            violations_.push_back(fmt::format("{} reported with a different outcome: {} then {}", id,
                                              task.outcome.dump(), outcome.dump()));
            return booked({409, "a different outcome is recorded"});
        case State::Lost:
            violations_.push_back(fmt::format("{} reported after its session was declared lost", id));
            return booked({409, "task was declared lost"});
        case State::Queued:
        case State::Rejected:
            violations_.push_back(fmt::format("{} reported while {}", id, state_name(task.state)));
            return booked({409, "task was never accepted"});
    }
    return {500, ""};
}

Answer GatewayBooks::reconcile(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(r.json["task_id"]);
    if (it == tasks_.end()) return {404, "unknown task"};
    const auto& task = it->second;
    if (task.state == State::Completed) return Answer::json(200, {{"terminal", true}, {"receipt", task.outcome}});
    return Answer::json(200, {{"terminal", task.state == State::Lost}});
}

Answer GatewayBooks::book_resume(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    const auto& resume = r.json["resume"];
    const std::string previous = resume["previous_session_id"];
    std::set<std::string> listed;
    for (const auto& checkpoint : resume["checkpoints"]) listed.insert(checkpoint["task_id"]);
    for (auto& [id, task] : tasks_)
        if (task.state == State::Accepted && task.session == previous && !listed.contains(id)) task.state = State::Lost;
    return booked({200, ""});
}

}  // namespace quarvel::testing
