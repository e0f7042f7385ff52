// Sets and unsets environment variables for one test and restores every touched variable,
// in reverse order, when destroyed. Not for use while other threads read the environment.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarvel::testing {

class EnvGuard {
public:
    EnvGuard() = default;
    // Convenience: sets each pair at once.
    EnvGuard(std::initializer_list<std::pair<std::string, std::string>> values);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    EnvGuard& set(const std::string& name, const std::string& value);
    EnvGuard& unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quarvel::testing
