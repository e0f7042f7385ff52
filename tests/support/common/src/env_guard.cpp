#include "quarvel/testing/env_guard.hpp"

#include <cstdlib>

namespace quarvel::testing {

EnvGuard::EnvGuard(std::initializer_list<std::pair<std::string, std::string>> values) {
    for (const auto& [name, value] : values) set(name, value);
}

EnvGuard::~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

void EnvGuard::remember(const std::string& name) {
    for (const auto& entry : saved_)
        if (entry.first == name) return;  // the first value seen is the one to restore
    const char* current = std::getenv(name.c_str());
    saved_.emplace_back(name, current ? std::optional<std::string>(current) : std::nullopt);
}

EnvGuard& EnvGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

EnvGuard& EnvGuard::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
}

}  // namespace quarvel::testing
