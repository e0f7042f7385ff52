/*
 * Works out how many tasks the agent should admit from the load average per processor and the
 * share of memory still available. Each refresh reads and parses both files, picks one pressure
 * level and moves the limit down or up between min_limit_ and max_limit_. The limit carries over
 * from one refresh to the next, so lasting pressure lowers it step by step. A failed reading
 * leaves it unchanged, and the returned sample tells which case applied.
 */
#include "scheduler/capacity_controller.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "config/env.hpp"
#include "config/settings.hpp"
#include "scheduler/capacity_settings.hpp"
#include "quarvel/platform/files.hpp"

namespace quarvel::agent {
namespace {

// Both files are a few kilobytes; anything larger is not what we expect to read.
constexpr std::size_t max_proc_file_size = 64 * 1024;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    auto content = platform::read_file(path, max_proc_file_size);
    if (!content) return std::nullopt;
    return std::move(*content);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Blank text gives an empty view; the result points into the caller's text, so it must not outlive
// it.
std::string_view first_field(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && is_blank(text[begin])) ++begin;
    std::size_t end = begin;
    while (end < text.size() && !is_blank(text[end])) ++end;
    return text.substr(begin, end - begin);
}

std::optional<double> parse_double(std::string_view text) {
    // from_chars refuses the leading "+" that a decimal text may carry.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "1.5" is accepted, while "1.5x" is refused instead of
    // being read as 1.5.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string_view capacity_reason_text(CapacityReason reason) {
    switch (reason) {
        case CapacityReason::Disabled: return "disabled";
        case CapacityReason::Stable: return "stable";
        case CapacityReason::ScaleUp: return "scale_up";
        case CapacityReason::CpuPressure: return "cpu_pressure";
        case CapacityReason::MemoryPressure: return "memory_pressure";
        case CapacityReason::CriticalPressure: return "critical_pressure";
        case CapacityReason::SampleUnavailable: return "sample_unavailable";
    }
    return "disabled";
}

// A processors function set on the source takes the place of the machine's own count.
std::optional<std::uint64_t> LoadSource::processor_count() const {
    return processors ? processors() : available_processors();
}

std::optional<double> parse_load1(std::string_view loadavg) {
    auto field = first_field(loadavg);
    if (field.empty()) return std::nullopt;
    return parse_double(field);
}

std::optional<MemoryFigures> parse_meminfo(std::string_view meminfo) {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    while (!meminfo.empty()) {
        auto newline = meminfo.find('\n');
        auto line = meminfo.substr(0, newline);
        // A last line without a newline consumes the rest, which ends the loop.
        meminfo.remove_prefix(newline == std::string_view::npos ? meminfo.size() : newline + 1);
        // The first occurrence of each line counts.
        for (auto [label, figure] : {std::pair{std::string_view("MemTotal:"), &total},
                                     std::pair{std::string_view("MemAvailable:"), &available}}) {
            if (figure->has_value() || !line.starts_with(label)) continue;
            // Only the number is taken, so "MemTotal: 16384 kB" gives 16384. The unit is dropped,
            // which does not matter to refresh because it uses only the ratio of the two figures.
            auto value = parse_unsigned_decimal(first_field(line.substr(label.size())));
            if (!value) return std::nullopt;
            *figure = *value;
        }
    }
    if (!total || !available) return std::nullopt;
    return MemoryFigures{*total, *available};
}

AdaptiveCapacityController::AdaptiveCapacityController(std::uint64_t hard_limit,
                                                       std::uint64_t initial_admission_limit, bool adaptive,
                                                       LoadSource source)
    : min_limit_(0), max_limit_(0), current_(0), adaptive_(adaptive), source_(std::move(source)) {
    max_limit_ = std::clamp<std::uint64_t>(hard_limit, 1, max_hard_limit);
    // Depends on max_limit_, so it is set second. A hard limit of 16 gives the range 4 to 16; a
    // hard limit of 2 gives 2 to 2, and the limit then never moves.
    min_limit_ = std::min<std::uint64_t>(max_limit_, 4);
    current_ = std::min(std::max(initial_admission_limit, min_limit_), max_limit_);
}

CapacitySample AdaptiveCapacityController::refresh() {
    CapacitySample sample;
    sample.previous = current_;
    if (!adaptive_) {
        // Without adaptation the limit goes straight to the maximum, whatever the initial value
        // was, and no file is read.
        current_ = max_limit_;
        sample.current = current_;
        sample.reason = CapacityReason::Disabled;
        return sample;
    }

    std::uint64_t cpus = source_.processor_count().value_or(0);
    // An unknown or zero processor count is taken as 4, which also keeps the division below valid.
    if (cpus == 0) cpus = 4;
    auto loadavg = read_small_file(source_.loadavg);
    auto load1 = loadavg ? parse_load1(*loadavg) : std::nullopt;
    auto meminfo = load1 ? read_small_file(source_.meminfo) : std::nullopt;
    auto memory = meminfo ? parse_meminfo(*meminfo) : std::nullopt;
    // memory is set only if load1 was parsed too, so this one test covers both readings. A zero
    // total is refused because it is a divisor below.
    if (!memory || memory->total == 0) {
        sample.current = current_;
        sample.reason = CapacityReason::SampleUnavailable;
        return sample;
    }

    double load = *load1 / static_cast<double>(cpus);
    double mem = static_cast<double>(memory->available) / static_cast<double>(memory->total);
    // Tested before subtracting because the unsigned value would wrap below zero. From 10 this
    // gives 8; from 5 it gives 3, raised to min_limit_ when that is 4.
    auto lowered = std::max(current_ >= 2 ? current_ - 2 : std::uint64_t{0}, min_limit_);
    // The harshest case is tested first, since its readings would also match the milder ones. With
    // 4 processors, a load of 3.4 is 0.85 each; with half the memory available, that is CPU
    // pressure and takes 2 off the limit, while a load of 3.8 or more halves it.
    if (mem <= 0.12 || load >= 0.95) {
        current_ = std::max(current_ / 2, min_limit_);
        sample.reason = CapacityReason::CriticalPressure;
    } else if (mem <= 0.20) {
        current_ = lowered;
        sample.reason = CapacityReason::MemoryPressure;
    } else if (load >= 0.80) {
        current_ = lowered;
        sample.reason = CapacityReason::CpuPressure;
    } else if (load <= 0.60 && mem >= 0.35) {
        // Growth needs low load and ample memory together. Readings between these bounds and the
        // pressure bounds, such as a load ratio of 0.70, change nothing, so the limit does not
        // swing at every refresh. At the maximum the reason is still ScaleUp, though the limit
        // stays put.
        current_ = std::min(current_ + 2, max_limit_);
        sample.reason = CapacityReason::ScaleUp;
    } else {
        sample.reason = CapacityReason::Stable;
    }
    sample.sampled = true;
    sample.cpu_count = cpus;
    sample.load_ratio = load;
    sample.mem_available_ratio = mem;
    sample.current = current_;
    return sample;
}

}  // namespace quarvel::agent
