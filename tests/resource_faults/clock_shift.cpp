// Preloaded into the shipped agent by the clock test (LD_PRELOAD), so the agent runs unchanged
// while its wall clock jumps: every reading of the real-time clock (clock_gettime with
// CLOCK_REALTIME, gettimeofday, time) is moved by the milliseconds written in the file that
// QUARVEL_TEST_CLOCK_OFFSET_FILE names, read afresh at each reading. The monotonic clocks are
// left as they are, since no time namespace can move the real-time clock of one process.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

std::int64_t offset_ms() {
    const char* file = std::getenv("QUARVEL_TEST_CLOCK_OFFSET_FILE");
    if (file == nullptr) return 0;
    int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 ? std::strtoll(text, nullptr, 10) : 0;
}

int real_clock_gettime(clockid_t id, timespec* ts) {
    using ClockGettime = int (*)(clockid_t, timespec*);
    static const auto next = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
    return next(id, ts);
}

void shift(timespec& ts, std::int64_t ms) {
    std::int64_t ns = static_cast<std::int64_t>(ts.tv_nsec) + (ms % 1000) * 1'000'000;
    ts.tv_sec += static_cast<time_t>(ms / 1000 + (ns < 0 ? -1 : ns / 1'000'000'000));
    ts.tv_nsec = static_cast<long>(ns < 0 ? ns + 1'000'000'000 : ns % 1'000'000'000);
}

timespec shifted_now() {
    timespec ts{};
    real_clock_gettime(CLOCK_REALTIME, &ts);
    shift(ts, offset_ms());
    return ts;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept {
    const int result = real_clock_gettime(id, ts);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) shift(*ts, offset_ms());
    return result;
}

extern "C" int gettimeofday(timeval* tv, void*) noexcept {
    const timespec now = shifted_now();
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}

extern "C" time_t time(time_t* out) noexcept {
    const time_t now = shifted_now().tv_sec;
    if (out != nullptr) *out = now;
    return now;
}
