#include "config/proxy_environment.hpp"

#include "config/env.hpp"

namespace quarvel::agent {

ProxyEnvironment ProxyEnvironment::from_environment() {
    ProxyEnvironment environment;
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
        if (auto value = environment_bytes(name)) {
            environment.https_proxy = std::move(value);
            environment.https_proxy_variable = name;
            break;
        }
    }
    environment.no_proxy = environment_bytes("no_proxy");
    if (!environment.no_proxy) environment.no_proxy = environment_bytes("NO_PROXY");
    return environment;
}

const ProxyEnvironment& ProxyEnvironment::of_process() {
    static const ProxyEnvironment snapshot = from_environment();
    return snapshot;
}

}  // namespace quarvel::agent
