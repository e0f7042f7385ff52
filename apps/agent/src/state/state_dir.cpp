#include "state/state_dir.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "quarvel/platform/durable.hpp"

namespace quarvel::agent {

Status prepare_agent_state_dir(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return fail(fmt::format("create Agent state: {}", platform::os_error_text(error)));
    if (auto secured = platform::secure_private_directory(dir); !secured)
        return fail(fmt::format("secure Agent state: {}", platform::os_error_text(secured.error())));
    return {};
}

std::uint64_t now_millis() {
    using namespace std::chrono;
    auto since_epoch = system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    // Whole milliseconds from the clock's own ticks, so no intermediate conversion overflows.
    auto millis = duration_cast<milliseconds>(since_epoch).count();
    if (millis < 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(millis);
}

}  // namespace quarvel::agent
