#include "quarvel/component_sdk/agent_environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

extern char** environ;

namespace quarvel::component_sdk {

std::optional<std::string> environment_variable(std::string_view name) {
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view pair(*entry);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
    }
    return std::nullopt;
}

std::filesystem::path agent_state_dir() {
    auto configured = environment_variable("QUARVEL_VAVU_AGENT_STATE_DIR");
    std::filesystem::path state =
        configured && !configured->empty() ? std::filesystem::path(*configured) : "state/quarvel-next-agent";
    if (state.is_absolute()) return state;
    // This process's parent is the agent; its working directory anchors a relative path.
    std::error_code ec;
    auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/cwd", ec);
    return (ec ? std::filesystem::current_path() : cwd) / state;
}

std::filesystem::path component_state_dir(std::string_view component) {
    auto dir = agent_state_dir() / "components" / std::string(component);
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    return dir;
}

}  // namespace quarvel::component_sdk
