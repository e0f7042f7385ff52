#include "tools/write_fence.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace quarvel::agent {

bool path_within(const std::filesystem::path& candidate, const std::filesystem::path& root) {
    // Empty elements come from trailing separators; they carry no component.
    auto components = [](const std::filesystem::path& p) {
        std::vector<std::filesystem::path> parts;
        for (const auto& part : p)
            if (!part.empty()) parts.push_back(part);
        return parts;
    };
    auto path_parts = components(candidate);
    auto root_parts = components(root);
    if (root_parts.empty() || root_parts.size() > path_parts.size()) return false;
    return std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
}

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
    std::error_code error;
    auto canonical = std::filesystem::canonical(target, error);
    if (error) return false;
    return std::any_of(write_roots.begin(), write_roots.end(),
                       [&](const std::filesystem::path& root) { return path_within(canonical, root); });
}

}  // namespace quarvel::agent
