// The agent's own state files read back: "enrollment.json", a pending completion and
// "accepted-sessions.json", through the decoding their loaders use. Besides not crashing: what
// is read and written again reads back the same; a stored outcome always matches itself when
// the Gateway hands it back as a receipt; a task's journal file name stays inside the journal.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "delivery/completion_handoff.hpp"
#include "delivery/pending_completion.hpp"
#include "delivery/session_history.hpp"
#include "fuzz_support.hpp"
#include "quarvel/protocol/json.hpp"
#include "state/enrollment_state.hpp"

namespace {

using namespace quarvel;

void enrollment(std::string_view text) {
    auto state = json::decode<agent::EnrollmentState>(text);
    if (!state) return;
    const std::string written = state->to_json().dump(2);
    auto again = json::decode<agent::EnrollmentState>(written);
    fuzz::require(again && *again == *state, "an enrollment record reads back equal", written);
}

void pending_completion(std::string_view text) {
    auto record = json::decode<agent::PendingCompletion>(text);
    if (!record) return;
    // What the store writes, after the conversion every stored outcome goes through.
    *record = agent::storable_pending_completion(std::move(*record));
    auto stored = agent::detail::stored_pending_completion_text(*record);
    fuzz::require(bool(stored), "a storable completion is stored",
                  stored ? std::string{} : stored.error());
    const std::string& written = *stored;
    auto again = json::decode<agent::PendingCompletion>(written);
    fuzz::require(bool(again), "a stored completion decodes again", written);
    fuzz::require(again->previous_session_id == record->previous_session_id &&
                      again->idempotency_key == record->idempotency_key && again->task_id() == record->task_id() &&
                      json::strict_equal(again->completed.outcome.to_json(), record->completed.outcome.to_json()),
                  "a stored completion reads back equal", written);

    // The Gateway records the posted outcome and may hand it back as the receipt.
    const std::string posted = record->completed.outcome.to_json().dump();
    auto receipt = json::parse_strict(posted);
    fuzz::require(bool(receipt), "a posted outcome parses", posted);
    fuzz::require(agent::completion_receipt_matches(*receipt, *record), "an outcome matches its own receipt", posted);

    const std::filesystem::path dir = "/journal";
    const auto path = agent::pending_completion_path(dir, record->task_id());
    fuzz::require(path.parent_path() == dir && path.filename().string().find_first_of("/.") ==
                                                   path.filename().string().size() - 5,
                  "a journal file name is one plain name", path.string());
}

void session_history(std::string_view text) {
    auto sessions = agent::decode_session_history(text);
    if (!sessions) return;
    fuzz::require(sessions->size() <= agent::max_session_history, "the history is bounded");
    const std::set<SessionId> unique(sessions->begin(), sessions->end());
    fuzz::require(unique.size() == sessions->size(), "the history holds each session once");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr fuzz::Reader readers[] = {enrollment, pending_completion, session_history};
    fuzz::dispatch(readers, data, size);
    return 0;
}
