// The priority table for event lines in the journal, and the rule for lines it does not list.
#include <algorithm>
#include <array>

#include "quarvel/core/event_line.hpp"

namespace quarvel {
namespace {

using P = JournalPriority;

// Error: the agent cannot do part of its job until someone acts. Warning: a failure or refusal
// it recovers from by itself. Notice: a person is asked to act. Info: a change of state.
// Debug: lines that come with routine traffic.
constexpr std::array<JournalPriorityRow, 39> table{{
    {"AGENT_WRITE_FENCE_UNAVAILABLE", P::Error},
    {"AGENT_WATCHDOG_WITHHELD", P::Error},
    {"AGENT_COMPLETION_QUARANTINED", P::Error},
    {"AGENT_COMPLETION_RECONCILIATION_CONFLICT", P::Error},
    {"Agent task worker failed", P::Error},
    {"Agent task acceptance worker failed", P::Error},
    {"Agent task rejection worker failed", P::Error},
    {"Agent shutdown signal handler failed", P::Error},
    {"Agent local OAuth helper stopped", P::Error},

    {"AGENT_WATCHDOG_NOTIFY_FAILED", P::Warning},
    {"AGENT_HEARTBEAT_TRANSPORT_UNSTABLE", P::Warning},
    {"AGENT_TASK_POLL_TRANSPORT_UNSTABLE", P::Warning},
    {"AGENT_CANCELLATION_TRANSPORT_UNSTABLE", P::Warning},
    {"AGENT_RESTART_RECONCILIATION_DEFERRED", P::Warning},
    {"AGENT_COMPLETION_RECOVERY_DEFERRED", P::Warning},
    {"AGENT_SESSION_HISTORY_RELIEF_DEFERRED", P::Warning},
    {"AGENT_COMPLETION_STORE_DEFERRED", P::Warning},
    {"AGENT_TASK_OFFER_UNREADABLE", P::Warning},
    {"AGENT_LOCAL_CONSOLE_REFUSED", P::Warning},

    {"AGENT_LOCAL_APPROVAL_REQUIRED", P::Notice},
    {"ENROLLMENT_PENDING", P::Notice},
    {"AGENT_SESSION_RECONNECT_WITH_INFLIGHT", P::Notice},

    {"AGENT_ONLINE", P::Info},
    {"AGENT_SECURITY_MODE", P::Info},
    {"AGENT_WRITE_WORKSPACES_ENABLED", P::Info},
    {"AGENT_WRITE_FENCE_ENABLED", P::Info},
    {"AGENT_LOCAL_OAUTH_READY", P::Info},
    {"AGENT_CAPACITY_INIT", P::Info},
    {"AGENT_SHUTDOWN_REQUESTED", P::Info},
    {"AGENT_DRAINING", P::Info},
    {"AGENT_DRAINED", P::Info},
    {"AGENT_RESTART_RECONCILIATION", P::Info},
    {"AGENT_COMPLETION_RECOVERY", P::Info},
    {"AGENT_SESSION_HISTORY_RELIEVED", P::Info},
    {"AGENT_HEARTBEAT_RECOVERED", P::Info},
    // Follows the failure that caused it, which has its own warning.
    {"AGENT_RECONNECT_BACKOFF", P::Info},

    // Written whenever the running or queued counts change: with every task.
    {"AGENT_EXECUTION_HEARTBEAT", P::Debug},
    {"AGENT_CAPACITY_ADJUST", P::Debug},
    // Repeated offers of tasks already running come back on every poll while they run.
    {"AGENT_TASK_OFFERS_IGNORED", P::Debug},
}};

constexpr std::array<std::string_view, 10> failure_words{"FAILED",     "REJECTED",    "REFUSED", "DEFERRED",
                                                         "UNAVAILABLE", "CONFLICT",   "UNSTABLE", "LOST",
                                                         "QUARANTINED", "UNREADABLE"};

bool head_matches(std::string_view line, std::string_view head) {
    if (!line.starts_with(head)) return false;
    if (line.size() == head.size()) return true;
    const char next = line[head.size()];
    return next == ' ' || next == ':' || next == ';';
}

// The line's first word when it is an event name (upper-case letters, digits and '_').
std::string_view event_name(std::string_view line) {
    const auto name = line.substr(0, line.find(' '));
    if (name.size() < 2 || name.front() < 'A' || name.front() > 'Z') return {};
    const bool upper = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    return upper ? name : std::string_view{};
}

}  // namespace

std::span<const JournalPriorityRow> journal_priority_table() { return table; }

JournalPriority journal_priority(EventStream stream, std::string_view line) {
    for (const auto& row : table)
        if (head_matches(line, row.head)) return row.priority;
    if (const auto name = event_name(line); !name.empty()) {
        const bool failure = std::any_of(failure_words.begin(), failure_words.end(),
                                         [name](std::string_view word) { return name.find(word) != name.npos; });
        return failure ? P::Warning : P::Info;
    }
    return stream == EventStream::Stderr ? P::Warning : P::Info;
}

}  // namespace quarvel
