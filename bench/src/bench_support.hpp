// What the harness programs share: failing loudly, reading their numeric arguments, and
// summarizing samples as percentiles.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::bench {

// Ends the whole process with status 1; the caller's locals are not destroyed.
[[noreturn]] inline void die(const std::string& message) {
    std::fprintf(stderr, "bench: %s\n", message.c_str());
    std::exit(1);
}

inline unsigned parse_unsigned(std::string_view text, std::string_view what) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A sign, leading space or overflow sets ec; "12x" parses as 12 and is caught only by end
    // stopping short.
    if (ec != std::errc() || end != text.data() + text.size()) die(std::string(what) + " is not a number: " + std::string(text));
    return value;
}

inline double parse_seconds(const char* text) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // Negating value > 0 also refuses NaN, which a value <= 0 test would let through.
    if (end == text || *end != '\0' || !(value > 0)) die(std::string("SECONDS is not a positive number: ") + text);
    return value;
}

// The nearest-rank percentile (0 < p <= 100) of unsorted samples.
inline double percentile(std::vector<double> samples, double p) {
    // The clamp below needs at least one sample, or its upper bound falls under its lower.
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // For p = 50, 15 samples give ceil(7.5) = 8, so index 7; 4 samples give rank 2, the lower
    // middle one, not an average.
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

}  // namespace quarvel::bench
