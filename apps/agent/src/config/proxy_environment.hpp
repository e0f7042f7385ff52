// The proxy variables the Gateway client honours, read the way libcurl reads them: for HTTPS
// the lower-case https_proxy first and HTTPS_PROXY only when it is unset, and no_proxy before
// NO_PROXY. A variable set to an empty value counts as set (an empty https_proxy means no
// proxy even when HTTPS_PROXY has one). Values are kept as raw bytes; the client parses them.
#pragma once

#include <optional>
#include <string>

namespace quarvel::agent {

struct ProxyEnvironment {
    std::optional<std::string> https_proxy;
    std::string https_proxy_variable;  // which variable gave https_proxy, for messages
    std::optional<std::string> no_proxy;

    // Reads the environment now.
    static ProxyEnvironment from_environment();
    // The process's proxy variables as first read; later calls return the same snapshot, so a
    // running agent does not change route when its environment changes.
    static const ProxyEnvironment& of_process();
};

}  // namespace quarvel::agent
