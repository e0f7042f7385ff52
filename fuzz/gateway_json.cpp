// The strict JSON reader and the decoding of every body the Gateway sends. Besides not
// crashing: a parsed document written out and read again is the same document, and a
// decoded outcome written as the agent writes it decodes to the same outcome.
#include <cstddef>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quarvel/protocol/json.hpp"
#include "quarvel/protocol/records.hpp"

namespace {

using namespace quarvel;
using json::Json;

void parse_and_rewrite(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return;
    fuzz::require(json::strict_equal(*parsed, *parsed), "a document equals itself");
    for (int indent : {-1, 2}) {
        const std::string written = parsed->dump(indent);
        auto again = json::parse_strict(written);
        fuzz::require(bool(again), "a written document parses again", written);
        fuzz::require(json::strict_equal(*parsed, *again), "a written document reads back equal", written);
    }
}

template <class T>
void decode(std::string_view text) {
    (void)json::decode<T>(text);
}

// The outcome as the journal and the completion post carry it.
void outcome_round_trip(const protocol::TaskCompleted& completed) {
    const std::string written = completed.to_json().dump(2);
    auto again = json::decode<protocol::TaskCompleted>(written);
    fuzz::require(bool(again), "a written completion decodes again", written);
    fuzz::require(again->task_id == completed.task_id, "the task id survives", written);
    fuzz::require(json::strict_equal(again->outcome.to_json(), completed.outcome.to_json()), "the outcome survives",
                  written);
}

void decode_completion(std::string_view text) {
    auto completed = json::decode<protocol::TaskCompleted>(text);
    if (completed) outcome_round_trip(*completed);
}

void decode_reconciliation(std::string_view text) {
    auto answer = json::decode<protocol::TaskCompletionReconciliationResponse>(text);
    if (answer && answer->receipt) (void)protocol::TaskOutcome::from_json(*answer->receipt);
}

// Reading an offer batch element by element never refuses a batch the whole reading takes,
// and reads the same offers from it.
void parse_offers(std::string_view text) {
    auto batch = protocol::parse_offer_batch(text, 64);
    auto whole = protocol::parse_task_offers(text);
    if (!whole) return;
    fuzz::require(batch.ok(), "a batch read whole is read element by element", text);
    fuzz::require(batch->entries.size() + batch->left_unread == whole->size(), "every element is counted", text);
    for (std::size_t i = 0; i < batch->entries.size(); ++i) {
        const auto* offer = batch->entries[i].offer();
        fuzz::require(offer != nullptr && offer->task_id == (*whole)[i].task_id, "the same offers in order", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr fuzz::Reader decoders[] = {
        parse_and_rewrite,
        decode<protocol::EnrollmentAccepted>,
        decode<protocol::AuthenticationChallenge>,
        decode<protocol::DeviceAccepted>,
        parse_offers,
        [](std::string_view text) { (void)protocol::parse_task_ids(text); },
        decode_reconciliation,
        decode<protocol::LocalOAuthApprovalResponse>,
        decode_completion,
    };
    fuzz::dispatch(decoders, data, size);
    return 0;
}
