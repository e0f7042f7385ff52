#include "delivery/journal_names.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace quarvel::agent {

std::string hex_file_stem(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

std::string random_uuid_hex() {
    // One generator per thread: the generator is not safe to share, and writers run on many.
    thread_local boost::uuids::random_generator generator;
    boost::uuids::uuid id = generator();
    std::string_view bytes(reinterpret_cast<const char*>(id.data), id.size());
    return hex_file_stem(bytes);
}

std::optional<std::filesystem::path> containing_directory(const std::filesystem::path& path) {
    auto entry = path;
    while (!entry.has_filename() && entry.has_relative_path()) entry = entry.parent_path();
    if (!entry.has_relative_path()) return std::nullopt;
    auto parent = entry.parent_path();
    if (parent.empty()) return std::filesystem::path(".");
    return parent;
}

}  // namespace quarvel::agent
