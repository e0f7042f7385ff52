// Helpers shared by the run-support suites: a clock whose wall
// time the test sets, scripted random draws, an io_context served on a thread with a safety
// limit, and a Unix datagram receiver standing in for the service manager.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "config/timing.hpp"
#include "quarvel/testing/manual_clock.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent::run_testing {

// Polls `condition` until it holds or a generous safety limit passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Returns the given draws in order, then again from the start.
class ScriptedRandom final : public RandomSource {
public:
    explicit ScriptedRandom(std::vector<std::uint64_t> draws) : draws_(std::move(draws)) {}
    std::uint64_t next_u64() override { return draws_[next_++ % draws_.size()]; }

private:
    std::vector<std::uint64_t> draws_;
    std::size_t next_ = 0;
};

// Runs `io` on a thread; spawn the work first. Stops the io_context when destroyed if it has
// not finished by itself.
class IoThread {
public:
    explicit IoThread(boost::asio::io_context& io);
    ~IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;
    // Whether io.run() returned (all work done) within the limit.
    bool finished_within(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    boost::asio::io_context& io_;
    std::future<void> done_;
};

// A bound Unix datagram socket: a path, or an abstract name given without its leading zero.
class DatagramReceiver {
public:
    static DatagramReceiver at_path(const std::string& path);
    static DatagramReceiver abstract(const std::string& name);
    ~DatagramReceiver();
    DatagramReceiver(DatagramReceiver&& other) noexcept;
    DatagramReceiver(const DatagramReceiver&) = delete;
    DatagramReceiver& operator=(const DatagramReceiver&) = delete;
    DatagramReceiver& operator=(DatagramReceiver&&) = delete;

    bool bound() const { return bound_; }
    // The next datagram, or nothing when none arrives within the limit.
    std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Discards every datagram already queued and returns how many there were.
    std::size_t drain();

private:
    explicit DatagramReceiver(int fd) : fd_(fd) {}
    int fd_;
    bool bound_ = false;
};

}  // namespace quarvel::agent::run_testing
