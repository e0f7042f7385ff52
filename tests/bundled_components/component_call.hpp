// Calling a bundled component the way the agent does: one execute request line on standard
// input of a fresh process started in the component's directory, one response line back.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarvel/testing/process.hpp"

namespace quarvel::bundled_testing {

inline std::filesystem::path component_dir(const std::string& name) {
    return std::filesystem::path(QUARVEL_BUNDLED_COMPONENTS) / name;
}

inline std::string request_line(const std::string& action, const nlohmann::json& arguments,
                                const std::string& id = "component:t-1") {
    nlohmann::json request{{"api_version", {{"major", 1}, {"minor", 0}}},
                           {"request_id", id},
                           {"payload", {{"method", "execute"}, {"action", action}, {"arguments", arguments}}}};
    return request.dump() + "\n";
}

// The response payload of one call of `component`; `options` may add environment or limits.
inline nlohmann::json call_component(const std::string& component, const std::string& action,
                                     const nlohmann::json& arguments, testing::ProcessOptions options = {}) {
    options.cwd = component_dir(component);
    options.stdin_data = request_line(action, arguments);
    auto result = testing::run_process(component_dir(component) / component, {}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    auto response = nlohmann::json::parse(result.out);
    EXPECT_EQ(response["request_id"], "component:t-1");
    return response["payload"];
}

}  // namespace quarvel::bundled_testing
