// The current Gateway session, shared between the run loop (its only writer) and the loopback
// console (which reads the session's credentials). Empty between sessions.
#pragma once

#include <optional>
#include <shared_mutex>

#include "quarvel/protocol/records.hpp"

namespace quarvel::agent {

// Readers and the writer hold the lock only to copy or replace the record, never across a
// request or an await, so the lock never blocks a runtime thread for longer than a copy.
class SessionStore {
public:
    void publish(protocol::DeviceAccepted session);
    void clear();
    std::optional<protocol::DeviceAccepted> current() const;

private:
    mutable std::shared_mutex mutex_;
    std::optional<protocol::DeviceAccepted> session_;
};

}  // namespace quarvel::agent
