// Queues tasks for a device straight into the reference Gateway's database, as its
// `task submit` command does but without a process per task: a benchmark's setup, not
// something measured. Only this connection skips the flush per commit; the serving Gateway
// keeps its own settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "gateway/store.hpp"

namespace quarvel::bench {

inline gateway::Store open_seed_store(const std::filesystem::path& database) {
    auto store = gateway::Store::open(database);
    if (!store) die("open Gateway database: " + store.error());
    if (auto fast = store->database().exec("PRAGMA synchronous=OFF"); !fast) die("seed connection: " + fast.error());
    return std::move(*store);
}

inline void submit_tasks(gateway::Store& store, const std::string& device_id, const std::string& tool,
                         const gateway::Json& arguments, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        auto now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        auto submitted = store.submit_task(gateway::NewTask{device_id, tool, arguments, std::nullopt}, now);
        if (!submitted) die("submit task: " + submitted.error().message);
    }
}

}  // namespace quarvel::bench
