// Names and places of the files the delivery journal writes: a task id as a file-name stem,
// the random suffix that makes every temporary name unique (so concurrent writers never
// collide), and the directory a journal directory or file must be made durable in.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::agent {

// Lower-case hexadecimal of the bytes of `text`, two digits per byte.
std::string hex_file_stem(std::string_view text);

// The 32 lower-case hexadecimal digits of a fresh random UUID (version 4), without hyphens.
std::string random_uuid_hex();

// The directory that holds `path`, or nothing for the file-system root or an empty path.
// A trailing "/" names the same entry ("a/b/" lies in "a"); a bare relative name lies in ".".
std::optional<std::filesystem::path> containing_directory(const std::filesystem::path& path);

// Deletes the temporaries a killed process left in `dir`: regular files named
// "{target}.vavu.{32 hex digits}" whose target `owned` accepts. Such a file never became a
// stored record, so nothing depends on it. Call it only while no writer runs. Best effort: an
// entry that cannot be removed stays, harmlessly, and the sweep goes on. Returns the count removed.
std::size_t remove_crash_temporaries(const std::filesystem::path& dir,
                                     const std::function<bool(std::string_view target)>& owned);

}  // namespace quarvel::agent
