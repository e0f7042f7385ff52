#include "quarvel/testing/captured_events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "quarvel/core/event_line.hpp"

namespace quarvel::testing {
namespace {

std::vector<std::string> lines_with_prefix(const std::string& text, std::string_view prefix) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (line.substr(0, prefix.size()) == prefix) lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

CapturedEvents::CapturedEvents()
    : out_fd_(::open((dir_ / "stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0600)),
      err_fd_(::open((dir_ / "stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0600)) {
    redirect_event_streams(out_fd_, err_fd_);
}

CapturedEvents::~CapturedEvents() {
    redirect_event_streams(-1, -1);
    ::close(out_fd_);
    ::close(err_fd_);
}

std::string CapturedEvents::out() const { return read_file(dir_ / "stdout"); }
std::string CapturedEvents::err() const { return read_file(dir_ / "stderr"); }

std::vector<std::string> CapturedEvents::err_lines(std::string_view prefix) const {
    return lines_with_prefix(err(), prefix);
}
std::vector<std::string> CapturedEvents::out_lines(std::string_view prefix) const {
    return lines_with_prefix(out(), prefix);
}

bool CapturedEvents::wait_for(std::string_view text, bool on_stderr, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if ((on_stderr ? err() : out()).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
}

}  // namespace quarvel::testing
