// The Gateway's books, kept the way the agent relies on, on top of a FakeGateway: a task is
// offered until it is accepted or rejected; an outcome is recorded once (the same outcome again
// is fine, a different one is refused and counted as a violation); a reconciliation answers
// from what was recorded; and a resume ends every unfinished task of the previous session that
// it does not list (declared lost).
//
//   auto gw = FakeGateway::at_dedicated_origin();
//   GatewayBooks books(*gw);
//   books.add_task({{"task_id", "t-1"}, {"tool", "agent.echo"}, {"arguments", {{"n", 1}}},
//                   {"idempotency_key", "k-1"}});
//   ... run the agent ...
//   books.wait_for([](const GatewayBooks& b) { return b.settled(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/testing/fake_gateway.hpp"

namespace quarvel::testing {

class GatewayBooks {
public:
    enum class State { Queued, Accepted, Rejected, Completed, Lost };
    struct Task {
        nlohmann::json offer;
        State state = State::Queued;
        std::string session;     // accepted in
        nlohmann::json outcome;  // recorded
        std::string rejection;   // the rejection's code
    };

    // Scripts every device endpoint of `gw`: enrollment as `device_id`, a new session per
    // connect ("s-0001", ...) with a 100 ms heartbeat interval, and the task endpoints.
    explicit GatewayBooks(FakeGateway& gw, std::string device_id = "dev-books");
    // Stops `gw`: its handlers refer to these books, and a request still in flight from a
    // killed agent must not reach them once they are gone.
    ~GatewayBooks();
    GatewayBooks(const GatewayBooks&) = delete;
    GatewayBooks& operator=(const GatewayBooks&) = delete;

    void add_task(nlohmann::json offer);

    // The next `times` completions of `task_id` are answered with `status` and not recorded.
    void refuse_completions(const std::string& task_id, unsigned times, unsigned status = 503);

    // `hook` is called on the Gateway's thread when a request of one kind has been booked,
    // before it is answered: "offer" (a poll that offers tasks), "accepted", "completed",
    // "resume". Replacing it (nullptr to remove) waits for a call in progress, so a hook may
    // refer to the caller's locals until it is removed.
    using RequestHook = std::function<void(const std::string& what, const RecordedRequest& request)>;
    void on_request(RequestHook hook);

    std::vector<std::string> violations() const;
    // Every task finished: recorded, rejected or declared lost.
    bool settled() const;
    std::map<std::string, Task> tasks() const;
    State state_of(const std::string& task_id) const;
    std::size_t sessions() const;

    // Waits until `done` holds (checked after every booking) or `limit` passes; returns `done`.
    bool wait_for(const std::function<bool(const GatewayBooks&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds{30}) const;
    bool wait_for_state(const std::string& task_id, State state,
                        std::chrono::milliseconds limit = std::chrono::seconds{30}) const;

private:
    FakeGateway& gw_;
    std::mutex hook_mutex_;  // held while the hook runs
    RequestHook hook_;
    void notify(const std::string& what, const RecordedRequest& request);
    Answer then_notify(const std::string& what, const RecordedRequest& request, Answer answer);
    Answer booked(Answer answer);
    Answer poll(const RecordedRequest& r);
    Answer book_acceptance(const RecordedRequest& r);
    Answer book_rejection(const RecordedRequest& r);
    Answer book_completion(const RecordedRequest& r);
    Answer reconcile(const RecordedRequest& r);
    Answer book_resume(const RecordedRequest& r);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t bookings_ = 0;  // counts changes, for wait_for
    std::size_t sessions_ = 0;
    std::map<std::string, Task> tasks_;
    std::map<std::string, std::pair<unsigned, unsigned>> refusals_;  // task id: times left, status
    std::vector<std::string> violations_;
};

// "queued", "accepted", "rejected", "completed", "lost".
const char* state_name(GatewayBooks::State state);

}  // namespace quarvel::testing
