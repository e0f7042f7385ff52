// A blocking lock around a value that records poisoning: when a holder leaves by an exception
// the value may be half changed, so the lock is marked poisoned and every later `lock()` is
// refused instead of handing out the possibly broken value.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "quarvel/core/result.hpp"

namespace quarvel::agent {

struct LockPoisoned {};

template <class T>
class PoisoningLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            // An exception unwinding through the holder means it failed mid-operation.
            if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_)
                owner_->poisoned_.store(true, std::memory_order_release);
        }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class PoisoningLock;
        Guard(PoisoningLock* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

        PoisoningLock* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    PoisoningLock() = default;
    explicit PoisoningLock(T value) : value_(std::move(value)) {}
    PoisoningLock(const PoisoningLock&) = delete;
    PoisoningLock& operator=(const PoisoningLock&) = delete;

    // Blocks until the lock is free; refused when an earlier holder failed.
    Result<Guard, LockPoisoned> lock() {
        std::unique_lock<std::mutex> held(mutex_);
        if (poisoned_.load(std::memory_order_acquire)) return fail(LockPoisoned{});
        return Guard(this, std::move(held));
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace quarvel::agent
