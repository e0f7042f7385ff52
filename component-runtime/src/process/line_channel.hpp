// The queue between a host's reader thread and its caller: lines or one read error, then
// closed. A closed, drained channel reads as disconnected. The lines it holds are bounded in
// bytes, so a component that floods its output while nobody reads cannot exhaust memory.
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

    explicit LineChannel(std::size_t max_queued_bytes) : max_queued_bytes_(max_queued_bytes) {}

    // False, and nothing queued, when the line would take the unread lines past the bound.
    // An error item is always queued: it is the last item.
    bool send(ChannelItem item) {
        {
            std::lock_guard lock(mutex_);
            if (!item.is_error) {
                if (item.text.size() > max_queued_bytes_ - queued_bytes_) return false;
                queued_bytes_ += item.text.size();
            }
            items_.push_back(std::move(item));
        }
        ready_.notify_all();
        return true;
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
            if (!out.is_error) queued_bytes_ -= out.text.size();
            return Receive::Item;
        }
        return closed_ ? Receive::Disconnected : Receive::Timeout;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ChannelItem> items_;
    const std::size_t max_queued_bytes_;
    std::size_t queued_bytes_ = 0;
    bool closed_ = false;
};

}  // namespace quarvel::component_runtime::detail
