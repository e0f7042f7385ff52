// Delivering stored outcomes after the moment they were produced: after a new session, after a
// worker's own delivery failed, and on a timer while an earlier attempt failed. Records are
// grouped by the session their tasks ran in; for an earlier session the Gateway is first told,
// with a resume declaration, which of its tasks the agent holds finished outcomes for, and each
// record is then handed over under the current session. A refused resume narrows the group by
// asking about each task until the group is resolved or nothing more can be resolved.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/timing.hpp"
#include "delivery/pending_completion.hpp"
#include "gateway/http_client.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/records.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/progress.hpp"
#include "state/enrollment_state.hpp"

namespace quarvel::agent {

// Tasks of this process still running, by the session that claimed them, in task id order.
using UnfinishedTasks = std::map<std::string, std::vector<protocol::TaskCheckpoint>>;

// What every recovery request is made with. All referents must outlive the awaitables.
struct RecoveryContext {
    HttpClient& client;
    const EnrollmentState& state;              // device id and Gateway origin
    const protocol::DeviceAccepted& session;   // the session now open: its credentials sign every request
    const std::filesystem::path& pending_root;
    BlockingPool& pool;                        // journal file work
    // Taken before the journal is loaded, so that a task is either still running here or has
    // its record loaded: a resume lists both kinds and declares none of them lost.
    const UnfinishedTasks* unfinished = nullptr;
};

// Restart reconciliation watches a recovery through these; plain recoveries pass none.
struct RecoveryHooks {
    ProgressTimestamp progress;  // stamped after every request when set
    ShutdownFlag shutdown;       // checked before every request when set
    std::shared_ptr<const Clock> clock;

    bool interrupted() const { return shutdown && shutdown_requested(shutdown); }
    void mark_progress() const {
        if (progress && clock) store_progress(progress, *clock);
    }
};

inline constexpr const char* reconciliation_interrupted = "restart reconciliation interrupted by shutdown";

// Records keyed by the session their tasks ran in, in byte order of the key; each group keeps
// the load order (ascending task id).
using PendingGroups = std::map<std::string, std::vector<PendingCompletion>>;
PendingGroups group_pending_completions(std::vector<PendingCompletion> records);

struct ResumeAnswer {
    unsigned status = 0;
    std::string body;  // empty when unreadable
};

// POSTs {device_id, resume, session_id, session_token} to "/v3/device/resume", declaring
// `checkpoints` of `previous_session`. Any status is an answer; its callers judge it. Errors:
// "invalid device id in Agent state", "resume pending completion transport failed: ...".
boost::asio::awaitable<Result<ResumeAnswer>> send_resume_declaration(
    HttpClient& client, const EnrollmentState& state, const protocol::DeviceAccepted& session,
    const SessionId& previous_session, const std::vector<protocol::TaskCheckpoint>& checkpoints);

// Delivers one group (all records of one previous session). Records of the current session are
// handed off directly; an earlier session's are declared first, together with that session's
// tasks still running here (not completed). A record the Gateway or the file system refuses
// stays in the journal and the others are still handled; the first error is returned once the
// group is done. Only an unanswered request or a shutdown ends it before that. On success,
// whether the Gateway took a declaration of the group's session: false when it refused every
// resume and the records were settled one by one, so the session's tasks that have no stored
// outcome were never declared (none is needed for the current session).
boost::asio::awaitable<Result<bool>> recover_pending_completion_group(const RecoveryContext& context,
                                                                      std::vector<PendingCompletion> group,
                                                                      const RecoveryHooks& hooks);

// What one recovery pass did: the records it loaded (quarantined ones included), and the
// journal files that waited after them for the next pass.
struct RecoveryPass {
    std::size_t recovered = 0;
    std::size_t waiting = 0;
};

// Loads the journal (its first 512 files) and recovers its groups in key order. A failing
// group leaves the later groups their turn, and the first error is returned at the end; an
// unanswered request or a shutdown stops at once.
boost::asio::awaitable<Result<RecoveryPass>> recover_pending_completions(const RecoveryContext& context);

}  // namespace quarvel::agent
