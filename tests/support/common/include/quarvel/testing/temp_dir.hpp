// A unique directory under /tmp, removed with everything inside when the object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel::testing {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "quarvel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // path() / relative, created with its parents (default permissions).
    std::filesystem::path make_subdir(std::string_view relative) const;
    // path() / relative, not created.
    std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

// Small file helpers for assertions; they abort the test binary on I/O failure only where
// noted and otherwise return empty values.
std::string read_file(const std::filesystem::path& file);  // "" when unreadable
void write_file(const std::filesystem::path& file, std::string_view content);  // truncates; aborts on failure
unsigned file_mode(const std::filesystem::path& file);  // permission bits (e.g. 0600) without following links; 0 when missing

}  // namespace quarvel::testing
