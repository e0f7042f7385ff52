// The durable-write chain one delivered outcome costs at the least, with nothing around it:
// create a temporary file, write, fsync, rename it into place, fsync the directory; later
// unlink it and fsync the directory again. CONCURRENCY threads run the chain back to back in
// one shared directory for SECONDS, as the agent's workers share their journal directory.
//
//   quarvel-bench-durable-chain DIR CONCURRENCY SECONDS [BYTES]
//
// Prints one JSON object: {"concurrency", "seconds", "chains", "per_second"}.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace {

using quarvel::bench::die;

void check(bool ok, const char* step, const std::string& path) {
    if (!ok) die(std::string(step) + " " + path + ": " + std::strerror(errno));
}

void sync_directory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0, "open directory", dir);
    check(::fsync(fd) == 0, "fsync directory", dir);
    ::close(fd);
}

// One chain: the same steps, in the same order, as an outcome stored and later removed.
void chain(const std::string& dir, const std::string& name, const std::string& content) {
    const std::string target = dir + "/" + name + ".json";
    const std::string temporary = target + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    check(fd >= 0, "create", temporary);
    for (std::size_t done = 0; done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        check(n > 0 || errno == EINTR, "write", temporary);
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    check(::fsync(fd) == 0, "fsync", temporary);
    check(::close(fd) == 0, "close", temporary);
    check(::rename(temporary.c_str(), target.c_str()) == 0, "rename", target);
    sync_directory(dir);
    check(::unlink(target.c_str()) == 0, "unlink", target);
    sync_directory(dir);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) die("usage: quarvel-bench-durable-chain DIR CONCURRENCY SECONDS [BYTES]");
    const std::string dir = argv[1];
    const unsigned concurrency = quarvel::bench::parse_unsigned(argv[2], "CONCURRENCY");
    const double seconds = quarvel::bench::parse_seconds(argv[3]);
    // About the size of a stored echo outcome.
    const std::size_t bytes = argc == 5 ? quarvel::bench::parse_unsigned(argv[4], "BYTES") : 400;
    if (concurrency == 0) die("CONCURRENCY must be at least 1");
    const std::string content(bytes, 'x');

    std::atomic<bool> stop{false};
    std::vector<unsigned long> counts(concurrency, 0);
    std::vector<std::thread> threads;
    const auto started = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < concurrency; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                chain(dir, std::to_string(t) + "-" + std::to_string(i), content);
                ++counts[t];
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& thread : threads) thread.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    unsigned long chains = 0;
    for (auto count : counts) chains += count;
    std::printf("{\"concurrency\": %u, \"seconds\": %.3f, \"chains\": %lu, \"per_second\": %.1f}\n", concurrency,
                elapsed, chains, static_cast<double>(chains) / elapsed);
    return 0;
}
