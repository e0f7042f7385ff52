// Captures the agent's event lines for one test: stdout and stderr lines are redirected to
// files until the object goes away, and can be read (and waited for) meanwhile.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::testing {

class CapturedEvents {
public:
    CapturedEvents();
    ~CapturedEvents();
    CapturedEvents(const CapturedEvents&) = delete;
    CapturedEvents& operator=(const CapturedEvents&) = delete;

    std::string out() const;
    std::string err() const;
    // Lines of stderr (or stdout) that start with `prefix`, without their line feeds.
    std::vector<std::string> err_lines(std::string_view prefix = {}) const;
    std::vector<std::string> out_lines(std::string_view prefix = {}) const;
    // Blocks until stderr (or stdout) contains `text` or `limit` passes; returns whether it did.
    bool wait_for(std::string_view text, bool on_stderr = true,
                  std::chrono::milliseconds limit = std::chrono::seconds{20}) const;

private:
    TempDir dir_;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

}  // namespace quarvel::testing
