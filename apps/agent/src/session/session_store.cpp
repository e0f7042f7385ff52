#include "session/session_store.hpp"

#include <mutex>

namespace quarvel::agent {

void SessionStore::publish(protocol::DeviceAccepted session) {
    std::unique_lock lock(mutex_);
    session_ = std::move(session);
}

void SessionStore::clear() {
    std::unique_lock lock(mutex_);
    session_.reset();
}

std::optional<protocol::DeviceAccepted> SessionStore::current() const {
    std::shared_lock lock(mutex_);
    return session_;
}

}  // namespace quarvel::agent
