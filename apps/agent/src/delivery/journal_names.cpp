/*
 * Builds and takes apart the names under which journal files live. The same hexadecimal routine
 * encodes task ids and random bytes, and the sweep relies on that: it recognises a temporary by
 * the exact length and alphabet the random suffix has. Nothing is shared between calls but one
 * generator per thread.
 */
#include "delivery/journal_names.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace quarvel::agent {

std::string hex_file_stem(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        // Where char is signed, a byte such as 0xC3 is negative, and shifting it would index
        // before the digit table.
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
    // "a/b/" has no file name, so it becomes "a/b", whose parent is "a"; "/" has no relative part
    // and yields nothing.
    auto entry = path;
    while (!entry.has_filename() && entry.has_relative_path()) entry = entry.parent_path();
    if (!entry.has_relative_path()) return std::nullopt;
    auto parent = entry.parent_path();
    if (parent.empty()) return std::filesystem::path(".");
    return parent;
}

std::size_t remove_crash_temporaries(const std::filesystem::path& dir,
                                     const std::function<bool(std::string_view target)>& owned) {
    constexpr std::string_view marker = ".vavu.";
    constexpr std::size_t suffix_digits = 32;
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        const auto at = name.rfind(marker);
        // The marker must sit exactly 32 characters before the end, so "742d31.json.vavu." with a
        // shorter or longer tail is left alone.
        if (at == std::string::npos || name.size() != at + marker.size() + suffix_digits) continue;
        const std::string_view suffix = std::string_view(name).substr(at + marker.size());
        const bool hex = suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
        std::error_code kind_error;
        if (!hex || !owned(std::string_view(name).substr(0, at)) || !it->is_regular_file(kind_error)) continue;
        std::error_code remove_error;
        if (std::filesystem::remove(it->path(), remove_error)) ++removed;
    }
    return removed;
}

}  // namespace quarvel::agent
