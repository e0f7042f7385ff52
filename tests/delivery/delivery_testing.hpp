// Records and file helpers shared by the delivery suites.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "delivery/pending_completion.hpp"
#include "quarvel/protocol/json.hpp"

namespace quarvel::agent::delivery_testing {

inline PendingCompletion succeeded_record(std::string task_id, json::Json result,
                                          std::string session_id = "s-1", std::string key = "k-1") {
    return PendingCompletion{SessionId::create(std::move(session_id)).value(),
                             IdempotencyKey::create(std::move(key)).value(),
                             protocol::TaskCompleted{TaskId::create(std::move(task_id)).value(),
                                                     protocol::TaskOutcome::succeeded(std::move(result))}};
}

inline PendingCompletion failed_record(std::string task_id, protocol::TaskFailure failure) {
    return PendingCompletion{SessionId::create("s-1").value(), IdempotencyKey::create("k-1").value(),
                             protocol::TaskCompleted{TaskId::create(std::move(task_id)).value(),
                                                     protocol::TaskOutcome::failed(std::move(failure))}};
}

// The file names in `dir`, sorted; empty when it does not exist.
inline std::vector<std::string> file_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quarvel::agent::delivery_testing
