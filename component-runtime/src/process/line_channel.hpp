// The unbounded queue between a host's reader thread and its caller: lines or one read
// error, then closed. A closed, drained channel reads as disconnected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace quarvel::component_runtime::detail {

struct ChannelItem {
    bool is_error = false;
    std::string text;  // the line with its line feed, or the I/O error text
};

class LineChannel {
public:
    enum class Receive { Item, Disconnected, Timeout };

    void send(ChannelItem item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_all();
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    Receive receive_until(std::chrono::steady_clock::time_point deadline, ChannelItem& out) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [this] { return !items_.empty() || closed_; });
        if (!items_.empty()) {
            out = std::move(items_.front());
            items_.pop_front();
            return Receive::Item;
        }
        return closed_ ? Receive::Disconnected : Receive::Timeout;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ChannelItem> items_;
    bool closed_ = false;
};

}  // namespace quarvel::component_runtime::detail
