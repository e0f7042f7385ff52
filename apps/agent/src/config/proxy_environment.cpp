#include "config/proxy_environment.hpp"

#include <cstdlib>

namespace quarvel::agent {
namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from_environment() {
    ProxyEnvironment environment;
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
        if (auto value = variable(name)) {
            environment.https_proxy = std::move(value);
            environment.https_proxy_variable = name;
            break;
        }
    }
    environment.no_proxy = variable("no_proxy");
    if (!environment.no_proxy) environment.no_proxy = variable("NO_PROXY");
    return environment;
}

const ProxyEnvironment& ProxyEnvironment::of_process() {
    static const ProxyEnvironment snapshot = from_environment();
    return snapshot;
}

}  // namespace quarvel::agent
