#include "tools/write_fence.hpp"

#include <algorithm>
#include <string>

#include "quarvel/platform/paths.hpp"

namespace quarvel::agent {

bool write_target_allowed(const nlohmann::json& arguments, const std::vector<std::filesystem::path>& write_roots) {
    if (!arguments.is_object()) return false;
    auto member = arguments.find("path");
    if (member == arguments.end() || !member->is_string()) return false;
    const auto& text = member->get_ref<const std::string&>();
    // The file system would see only the part before a NUL byte, while the component gets
    // the whole text: the checked path and the written path would differ.
    if (text.find('\0') != std::string::npos) return false;
    std::filesystem::path target(text);
    if (!target.is_absolute()) return false;
    auto canonical = platform::canonical_path(target);
    if (!canonical) return false;
    return std::any_of(write_roots.begin(), write_roots.end(),
                       [&](const std::filesystem::path& root) { return platform::path_within(*canonical, root); });
}

}  // namespace quarvel::agent
