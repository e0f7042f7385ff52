#include "state/state_dir.hpp"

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

}  // namespace quarvel::agent
