#include "config/timing.hpp"

#include <algorithm>
#include <random>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace quarvel::agent {
namespace {

class SystemClock final : public Clock {
public:
    std::uint64_t now_millis() const override {
        // Whole milliseconds from the clock's own ticks, so no intermediate conversion overflows.
        auto since = std::chrono::system_clock::now().time_since_epoch();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
};

class UuidRandomSource final : public RandomSource {
public:
    std::uint64_t next_u64() override {
        boost::uuids::uuid id = generator_();
        std::uint64_t value = 0;
        for (std::size_t i = 8; i < 16; ++i) value = (value << 8) | id.data[i];
        return value;
    }

private:
    boost::uuids::random_generator generator_;
};

class SeededRandomSource final : public RandomSource {
public:
    explicit SeededRandomSource(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t next_u64() override { return engine_(); }

private:
    std::mt19937_64 engine_;
};

}  // namespace

Millis heartbeat_period(std::uint64_t gateway_interval_ms, const Timing& timing) {
    const auto floor = static_cast<std::uint64_t>(std::max<Millis::rep>(timing.min_heartbeat_interval.count(), 1));
    const auto ceiling = std::max(floor, static_cast<std::uint64_t>(std::max<Millis::rep>(
                                             timing.max_heartbeat_interval.count(), 1)));
    return Millis(static_cast<Millis::rep>(std::clamp(gateway_interval_ms, floor, ceiling)));
}

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

std::unique_ptr<RandomSource> uuid_random_source() { return std::make_unique<UuidRandomSource>(); }

std::unique_ptr<RandomSource> seeded_random_source(std::uint64_t seed) {
    return std::make_unique<SeededRandomSource>(seed);
}

}  // namespace quarvel::agent
