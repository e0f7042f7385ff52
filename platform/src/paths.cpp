#include "quarvel/platform/paths.hpp"

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarvel::platform {
namespace {

std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

}  // namespace

Result<std::filesystem::path, FileError> canonical_path(const std::filesystem::path& path) {
    if (path.empty()) return fail(FileError::os(std::error_code(ENOENT, std::system_category())));
    if (std::string_view(path.native()).find('\0') != std::string_view::npos) return fail(FileError::nul_in_path());
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return fail(FileError::os(error));
    return canonical;
}

bool path_within(const std::filesystem::path& candidate, const std::filesystem::path& root) {
    auto root_parts = components(root);
    if (root_parts.empty()) return false;
    auto candidate_parts = components(candidate);
    if (root_parts.size() > candidate_parts.size()) return false;
    for (std::size_t i = 0; i < root_parts.size(); ++i)
        if (root_parts[i].native() != candidate_parts[i].native()) return false;
    return true;
}

}  // namespace quarvel::platform
