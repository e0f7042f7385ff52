#include <gtest/gtest.h>

#include "quarvel/core/utf8.hpp"
#include "quarvel/protocol/records.hpp"

namespace quarvel::protocol {
namespace {

using json::Json;
using json::parse_strict;

template <class T>
T id(const char* text) {
    return T::create(text).value();
}

TEST(SentRecords, OmitFieldsWithoutValueAndSaturateCounts) {
    TaskRejected rejected{id<TaskId>("t1"), "capability_denied", "no", false, std::nullopt};
    EXPECT_FALSE(rejected.to_json().contains("retry_after_ms"));
    rejected.retry_after_ms = 250;
    EXPECT_EQ(rejected.to_json()["retry_after_ms"], 250);

    TaskCheckpoint checkpoint{id<TaskId>("t1"), id<IdempotencyKey>("k1"), std::nullopt, true};
    EXPECT_EQ(checkpoint.to_json(), parse_strict(R"({"task_id":"t1","idempotency_key":"k1","completed":true})").value());

    Resume resume{id<DeviceId>("d1"), std::nullopt, {checkpoint}};
    EXPECT_FALSE(resume.to_json().contains("previous_session_id"));
    resume.previous_session_id = id<SessionId>("s0");
    EXPECT_EQ(resume.to_json()["previous_session_id"], "s0");

    ApprovalRequested approval{id<ApprovalId>("approval:1"), id<TaskId>("t1"), id<Capability>("fs.write"),
                               std::nullopt, "why", 1, 2};
    EXPECT_FALSE(approval.to_json().contains("scope"));

    ExecutionStatus status{true, 5'000'000'000ull, 7};
    EXPECT_EQ(status.to_json(), parse_strict(R"({"ready":true,"running_tasks":4294967295,"queued_tasks":7})").value());
}

TEST(SentRecords, BodiesHaveTheirFieldsExactly) {
    DeviceHello hello{id<DeviceId>("d1"), "host", "linux", "3.1.37",
                      {id<Capability>("fs.read"), id<Capability>("agent.echo"), id<Capability>("fs.read")},
                      {{"fs.read", id<Capability>("fs.read")}, {"agent.echo", id<Capability>("agent.echo")}}};
    EXPECT_EQ(hello.to_json().dump(),
              R"({"agent_version":"3.1.37","capabilities":["agent.echo","fs.read"],"device_id":"d1",)"
              R"("hostname":"host","platform":"linux","tool_routes":{"agent.echo":"agent.echo","fs.read":"fs.read"}})");

    SessionCredentials credentials{"d1", "s1", "tok"};
    Json accepted = credentials.with("accepted", TaskAccepted{id<TaskId>("t1")}.to_json());
    EXPECT_EQ(accepted, parse_strict(R"({"device_id":"d1","session_id":"s1","session_token":"tok",
                                          "accepted":{"task_id":"t1"}})").value());

    HeartbeatRequest heartbeat{"d1", "s1", "tok", Heartbeat{id<DeviceId>("d1"), 42, {false, 1, 2}}, "3.1.37"};
    EXPECT_EQ(heartbeat.to_json()["heartbeat"]["execution"]["queued_tasks"], 2);
}

// What the agent sends, the reference Gateway reads back with the same library: every sent
// record must come back field for field.
TEST(DeviceRecords, ReadBackWhatTheAgentSends) {
    auto round_trip = [](const Json& sent, auto decoded) {
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(decoded->to_json(), sent);
    };
    const auto check = [&round_trip]<class T>(const char* name, const T& record) {
        SCOPED_TRACE(name);
        round_trip(record.to_json(), T::from_json(record.to_json()));
    };
    check("enrollment", EnrollmentRequest::create("tok", "ab", "host", "linux", "3.1.37").value());
    check("pending enrollment", PendingEnrollmentRequest{"ab", "host", "linux", "3.1.37"});
    check("hello", DeviceHello{id<DeviceId>("d1"), "host", "linux", "3.1.37",
                               {id<Capability>("fs.read"), id<Capability>("agent.echo")},
                               {{"fs.read", id<Capability>("fs.read")}}});
    check("proof", DeviceProof{"n1", std::string(128, 'a')});
    check("heartbeat", Heartbeat{id<DeviceId>("d1"), 42, {true, 3, 4}});
    check("poll", AgentTaskPollBatchRequest{"d1", "s1", "tok", 8});
    check("heartbeat request",
          HeartbeatRequest{"d1", "s1", "tok", Heartbeat{id<DeviceId>("d1"), 42, {false, 0, 1}}, "3.1.37"});
    check("rejected", TaskRejected{id<TaskId>("t1"), "busy", "later", true, 250});
    check("accepted", TaskAccepted{id<TaskId>("t1")});
    check("approval", ApprovalRequested{id<ApprovalId>("approval:1"), id<TaskId>("t1"), id<Capability>("fs.write"),
                                        "/tmp", "why", 1, 2});
    check("resume", Resume{id<DeviceId>("d1"), id<SessionId>("s0"),
                           {TaskCheckpoint{id<TaskId>("t1"), id<IdempotencyKey>("k1"), 7, false}}});
    check("reconcile", TaskCompletionReconciliationRequest{"d1", "s1", "tok", "t1", "k1"});
    {
        SCOPED_TRACE("credentials");
        auto read = SessionCredentials::from_json(SessionCredentials{"d1", "s1", "tok"}.with("max_tasks", 1));
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read->with("x", 0), (SessionCredentials{"d1", "s1", "tok"}.with("x", 0)));
    }
}

TEST(DeviceRecords, RefuseWhatTheAgentNeverSends) {
    struct Case {
        const char* name;
        Result<void> result;
        const char* error;
    };
    auto status = [](auto r) -> Result<void> {
        if (!r) return fail(std::move(r).error());
        return {};
    };
    const Case cases[] = {
        {"blank host name", status(EnrollmentRequest::from_json(parse_strict(
             R"({"enrollment_token":"t","device_public_key":"ab","hostname":" ","platform":"linux","agent_version":"1"})")
                                                                    .value())),
         "enrollment token, hostname, platform, and agent version must be non-empty"},
        {"count over 32 bits", status(ExecutionStatus::from_json(parse_strict(
             R"({"ready":true,"running_tasks":4294967296,"queued_tasks":0})").value())),
         "invalid value: integer `4294967296`, expected u32"},
        {"approval id with a control character",
         status(ApprovalRequested::from_json(parse_strict(
             R"({"approval_id":"a\u0001","task_id":"t","capability":"fs.read","reason":"r","created_at_ms":1,"expires_at_ms":2})")
                                                 .value())),
         "approval_id is not a valid approval id: ControlCharacter"},
        {"route to an invalid capability",
         status(DeviceHello::from_json(parse_strict(
             R"({"device_id":"d","hostname":"h","platform":"p","agent_version":"1","capabilities":[],"tool_routes":{"x":""}})")
                                           .value())),
         "identifier must not be empty"},
        {"checkpoint that is not an object",
         status(Resume::from_json(parse_strict(R"({"device_id":"d","checkpoints":[1]})").value())),
         "expected struct TaskCheckpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result.ok());
        EXPECT_NE(c.result.error().find(c.error), std::string::npos) << c.result.error();
    }
}

TEST(DeviceProof, MessageIsTheContextThenIdVersionAndNonceOnLinesOfTheirOwn) {
    EXPECT_EQ(device_proof_message("d1", "3.1.37", "n"), "quarvel-vavu-device-auth3\nd1\n3.1.37\nn");
}

TEST(EnrollmentRequest, RefusesBlankFields) {
    EXPECT_TRUE(EnrollmentRequest::create("tok", "ab", "host", "linux", "3.1.37").ok());
    for (auto [token, host, version] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"", "host", "3.1.37"}, {" \t", "host", "3.1.37"}, {"tok", "  ", "3.1.37"}, {"tok", "host", ""},
             // Unicode white space too: an ideographic space, a no-break space.
             {"\xE3\x80\x80", "host", "3.1.37"}, {"tok", "\xC2\xA0", "3.1.37"}}) {
        auto r = EnrollmentRequest::create(token, "ab", host, "linux", version);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "enrollment token, hostname, platform, and agent version must be non-empty");
    }
}

TEST(TaskOutcome, RoundTripsBothVariants) {
    auto succeeded = TaskOutcome::succeeded(Json(5));
    EXPECT_EQ(succeeded.to_json(), parse_strict(R"({"status":"succeeded","result":5})").value());
    auto failed = TaskOutcome::failed({"tool_failed", "boom", true});
    EXPECT_EQ(failed.to_json(), parse_strict(R"({"status":"failed","error":{"code":"tool_failed","message":"boom","retryable":true}})").value());

    TaskCompleted completed{id<TaskId>("t1"), failed};
    auto back = json::decode<TaskCompleted>(completed.to_json().dump(2)).value();
    EXPECT_EQ(back.task_id.str(), "t1");
    EXPECT_EQ(std::get<TaskOutcome::Failed>(back.outcome.value).error, (TaskFailure{"tool_failed", "boom", true}));
}

TEST(ReceivedRecords, RejectionTable) {
    struct Case {
        std::string name;
        std::function<Status(std::string_view)> decode;
        std::string body;
        std::string error_contains;  // empty: accepted
    };
    auto as_status = [](auto r) -> Status { return r ? Status{} : fail(std::move(r).error()); };
    auto offer = [&](std::string_view b) { return as_status(json::decode<TaskOffer>(b)); };
    auto accepted = [&](std::string_view b) { return as_status(json::decode<DeviceAccepted>(b)); };
    auto outcome = [&](std::string_view b) { return as_status(json::decode<TaskOutcome>(b)); };
    auto reconcile = [&](std::string_view b) { return as_status(json::decode<TaskCompletionReconciliationResponse>(b)); };
    auto enrollment = [&](std::string_view b) { return as_status(json::decode<EnrollmentAccepted>(b)); };

    const std::string session = R"("session_id":"s1","session_token":"tok","heartbeat_interval_ms":1000,"server_time_ms":5)";
    const std::vector<Case> cases = {
        {"offer", offer, R"({"task_id":"t","tool":"agent.echo","arguments":{},"idempotency_key":"k"})", ""},
        {"offer unknown field ignored", offer, R"({"task_id":"t","tool":"x","arguments":1,"idempotency_key":"k","extra":[1]})", ""},
        {"offer null deadline", offer, R"({"task_id":"t","tool":"x","arguments":1,"idempotency_key":"k","deadline_ms":null})", ""},
        {"offer without arguments", offer, R"({"task_id":"t","tool":"x","idempotency_key":"k"})", "missing field `arguments`"},
        {"offer with empty task id", offer, R"({"task_id":"","tool":"x","arguments":1,"idempotency_key":"k"})", "identifier must not be empty"},
        {"offer with long key", offer, R"({"task_id":"t","tool":"x","arguments":1,"idempotency_key":")" + std::string(300, 'k') + "\"}", "identifier exceeds 256 bytes"},
        {"offer duplicated field", offer, R"({"task_id":"t","task_id":"u","tool":"x","arguments":1,"idempotency_key":"k"})", "duplicate field `task_id`"},
        {"offer float deadline", offer, R"({"task_id":"t","tool":"x","arguments":1,"idempotency_key":"k","deadline_ms":1.5})", "expected u64"},
        {"session", accepted, "{" + session + "}", ""},
        {"session null mode", accepted, "{" + session + R"(,"security_mode":null})", "invalid type: null"},
        {"session without token", accepted, R"({"session_id":"s1","heartbeat_interval_ms":1,"server_time_ms":5})", "missing field `session_token`"},
        {"outcome unknown status", outcome, R"({"status":"done"})", "unknown variant `done`, expected `succeeded` or `failed`"},
        {"outcome without status", outcome, R"({"result":1})", "missing field `status`"},
        {"outcome succeeded without result", outcome, R"({"status":"succeeded"})", "missing field `result`"},
        {"outcome failed with partial error", outcome, R"({"status":"failed","error":{"code":"c","message":"m"}})", "missing field `retryable`"},
        {"reconcile without terminal", reconcile, R"({"receipt":null})", "missing field `terminal`"},
        {"enrollment without credential", enrollment, R"({"device_id":"d"})", "missing field `credential_id`"},
    };
    for (const auto& c : cases) {
        Status status = c.decode(c.body);
        if (c.error_contains.empty()) {
            EXPECT_TRUE(status.ok()) << c.name << ": " << status.error();
        } else {
            ASSERT_FALSE(status.ok()) << c.name;
            EXPECT_NE(status.error().find(c.error_contains), std::string::npos) << c.name << ": " << status.error();
        }
    }
}

TEST(ReceivedRecords, OptionalFieldsAndDefaults) {
    auto session = json::decode<DeviceAccepted>(
                       R"({"session_id":"s1","session_token":"tok","heartbeat_interval_ms":1000,"server_time_ms":5})")
                       .value();
    EXPECT_EQ(session.security_mode, "trusted");
    EXPECT_EQ(json::decode<DeviceAccepted>(R"({"session_id":"s1","session_token":"t","heartbeat_interval_ms":1,"server_time_ms":5,"security_mode":"locked"})")
                  .value()
                  .security_mode,
              "locked");

    auto offer = json::decode<TaskOffer>(R"({"task_id":"t","tool":"x","arguments":{"a":[1]},"idempotency_key":"k","deadline_ms":9})").value();
    EXPECT_EQ(offer.deadline_ms, 9u);
    EXPECT_EQ(offer.arguments, parse_strict(R"({"a":[1]})").value());

    EXPECT_FALSE(json::decode<TaskCompletionReconciliationResponse>(R"({"terminal":true,"receipt":null})").value().receipt);
    auto with_receipt = json::decode<TaskCompletionReconciliationResponse>(R"({"terminal":true,"receipt":{"status":"succeeded","result":1}})").value();
    ASSERT_TRUE(with_receipt.receipt);
    EXPECT_EQ((*with_receipt.receipt)["result"], 1);
}

TEST(ReceivedRecords, ArraysAreAcceptedWholeOrNotAtAll) {
    auto offers = parse_task_offers(R"([{"task_id":"a","tool":"x","arguments":1,"idempotency_key":"k"},
                                         {"task_id":"b","tool":"y","arguments":2,"idempotency_key":"l"}])");
    ASSERT_TRUE(offers.ok()) << offers.error();
    EXPECT_EQ(offers->size(), 2u);
    EXPECT_FALSE(parse_task_offers(R"([{"task_id":"a","tool":"x","arguments":1,"idempotency_key":"k"},{"task_id":"b"}])").ok());
    EXPECT_FALSE(parse_task_offers(R"({"task_id":"a"})").ok());

    auto ids = parse_task_ids(R"(["t1","t2"])").value();
    EXPECT_EQ(ids[1].str(), "t2");
    EXPECT_EQ(parse_task_ids(R"(["t1",""])").error(), "identifier must not be empty at line 1 column 8");
}

// What parse_offer_batch made of each element: "offer:<id>", "unreadable:<id>" or "unreadable:-".
std::vector<std::string> batch_shape(const OfferBatch& batch) {
    std::vector<std::string> shape;
    for (const auto& entry : batch.entries) {
        if (const auto* offer = entry.offer())
            shape.push_back("offer:" + offer->task_id.str());
        else
            shape.push_back("unreadable:" + (entry.task_id() ? entry.task_id()->str() : std::string("-")));
    }
    return shape;
}

TEST(OfferBatch, AnElementThatCannotBeReadIsKeptApartFromTheOthers) {
    const std::string good = R"({"task_id":"a","tool":"x","arguments":1,"idempotency_key":"k"})";
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    struct Case {
        std::string name;
        std::string element;  // placed between two good offers
        std::string shape;    // what became of it
    };
    const std::vector<Case> cases = {
        {"arguments nested past the reader's limit",
         R"({"task_id":"deep","tool":"x","arguments":)" + deep + R"(,"idempotency_key":"k"})", "unreadable:deep"},
        {"brackets and quotes inside strings",
         R"({"tool":"]}\"[{","task_id":"q","arguments":"\\","idempotency_key":""})", "unreadable:q"},
        {"missing field", R"({"task_id":"m","tool":"x"})", "unreadable:m"},
        {"not JSON inside", R"({"task_id":"s","tool":x,"arguments":1})", "unreadable:s"},
        {"escaped task id", R"({"task_id":"\u0065","arguments":)" + deep + "}", "unreadable:e"},
        {"task id given twice", R"({"task_id":"a1","task_id":"a2"})", "unreadable:-"},
        {"invalid task id", R"({"task_id":"","tool":"x"})", "unreadable:-"},
        {"task id not a string", R"({"task_id":5})", "unreadable:-"},
        {"task id only nested", R"({"arguments":{"task_id":"n"}})", "unreadable:-"},
        {"not an object", "[1,2]", "unreadable:-"},
        {"a scalar", "true", "unreadable:-"},
        {"valid offer", R"({"task_id":"v","tool":"x","arguments":[],"idempotency_key":"k"})", "offer:v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto batch = parse_offer_batch("[ " + good + " ,\n" + c.element + "\t, " + good + " ]\n", 64);
        if (!batch) {
            ADD_FAILURE() << batch.error();
            continue;
        }
        EXPECT_EQ(batch_shape(*batch), (std::vector<std::string>{"offer:a", c.shape, "offer:a"}));
        EXPECT_EQ(batch->left_unread, 0u);
        if (batch->size() == 3 && batch->entries[1].unreadable()) {
            EXPECT_FALSE(batch->entries[1].unreadable()->error.empty());
        }
    }
}

TEST(OfferBatch, TheReasonAnElementCannotBeReadIsKeptShort) {
    // The decoder quotes a wrongly typed string whole; here one of multi-byte characters.
    std::string long_text;
    for (int i = 0; i < 2000; ++i) long_text += "\u00e9";
    auto batch = parse_offer_batch(
        R"([{"task_id":"t","tool":"x","arguments":1,"idempotency_key":"k","deadline_ms":")" + long_text + R"("}])", 64);
    ASSERT_TRUE(batch.ok()) << batch.error();
    ASSERT_EQ(batch->size(), 1u);
    ASSERT_NE(batch->entries[0].unreadable(), nullptr);
    const auto& error = batch->entries[0].unreadable()->error;
    EXPECT_LE(error.size(), max_unreadable_error + 3);
    EXPECT_EQ(error.substr(error.size() - 3), "...");
    EXPECT_TRUE(utf8::is_valid(error));
}

TEST(OfferBatch, ABodyThatIsNotAnArrayOfSeparableElementsIsRefusedWhole) {
    const std::string good = R"({"task_id":"a","tool":"x","arguments":1,"idempotency_key":"k"})";
    struct Case {
        std::string name;
        std::string body;
        std::string error;  // the strict reader's, as for parse_task_offers
    };
    const std::vector<Case> cases = {
        {"an object", "{}", "invalid type: map, expected a sequence at line 1 column 2"},
        {"empty", "", ""},
        {"missing comma", "[" + good + " " + good + "]", ""},
        {"empty element", "[" + good + ",," + good + "]", ""},
        {"trailing comma", "[" + good + ",]", ""},
        {"unclosed array", "[" + good, ""},
        {"unclosed string", R"([{"task_id":"a])", ""},
        {"brackets that do not pair", R"([{"task_id":"a"]])", ""},
        {"content after the array", "[" + good + "] x", ""},
        {"byte-order mark", "\xEF\xBB\xBF[" + good + "]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto batch = parse_offer_batch(c.body, 64);
        EXPECT_FALSE(batch.ok());
        auto whole = parse_task_offers(c.body);
        ASSERT_FALSE(whole.ok());
        if (!batch.ok()) {
            EXPECT_EQ(batch.error(), whole.error());
            if (!c.error.empty()) {
                EXPECT_EQ(batch.error(), c.error);
            }
        }
    }
}

TEST(OfferBatch, OnlyTheElementsWithinTheLimitAreRead) {
    const std::string good = R"({"task_id":"a","tool":"x","arguments":1,"idempotency_key":"k"})";
    auto batch = parse_offer_batch("[" + good + ",1,2,{\"deep\":" + std::string(500, '[') + std::string(500, ']') + "}]", 2);
    ASSERT_TRUE(batch.ok()) << batch.error();
    EXPECT_EQ(batch_shape(*batch), (std::vector<std::string>{"offer:a", "unreadable:-"}));
    EXPECT_EQ(batch->left_unread, 2u);

    auto empty = parse_offer_batch(" [ ] ", 4);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(empty->empty());
}

TEST(ReceivedRecords, ABodyHoldingANulByteIsRefused) {
    using namespace std::string_literals;
    const std::string offer = R"({"task_id":"a","tool":"x","arguments":1,"idempotency_key":"k"})";
    const std::string nul = "syntax error while parsing value - a NUL byte is not JSON at line 1 column ";
    auto single = json::decode<TaskOffer>(offer + "\0"s + R"(,"task_id":"b")");
    ASSERT_FALSE(single.ok());
    EXPECT_EQ(single.error(), nul + std::to_string(offer.size() + 1));
    auto batch = parse_task_offers("[" + offer + "]\0"s + "]");
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error(), nul + std::to_string(offer.size() + 3));
}

TEST(ReceivedRecords, ErrorsAfterParsingCarryThePositionOfTheirValue) {
    struct Case {
        std::string name;
        Status status;
        std::string error;
    };
    auto as_status = [](auto r) -> Status { return r ? Status{} : fail(std::move(r).error()); };
    const std::vector<Case> cases = {
        {"identifier: just after the string",
         as_status(json::decode<TaskOffer>(R"({"task_id":"","tool":"x","arguments":1,"idempotency_key":"k"})")),
         "identifier must not be empty at line 1 column 13"},
        {"missing field: just after the object",
         as_status(json::decode<TaskOffer>(R"({"task_id":"t","tool":"x","idempotency_key":"k"})")),
         "missing field `arguments` at line 1 column 48"},
        {"wrong type: just after the number",
         as_status(json::decode<TaskCompletionReconciliationResponse>(R"({"terminal":5})")),
         "invalid type: integer `5`, expected a boolean at line 1 column 13"},
        {"unknown variant: just after the tag, on its line",
         as_status(json::decode<TaskOutcome>("{\n  \"status\": \"done\"\n}")),
         "unknown variant `done`, expected `succeeded` or `failed` at line 2 column 18"},
        {"second element of an offer array",
         as_status(parse_task_offers(
             R"([{"task_id":"a","tool":"x","arguments":1,"idempotency_key":"k"},{"task_id":"b"}])")),
         "missing field `tool` at line 1 column 79"},
        {"nested object of a pretty-printed completion",
         as_status(json::decode<TaskCompleted>("{\n  \"outcome\": {\n    \"status\": \"failed\"\n  },\n"
                                               "  \"task_id\": \"t1\"\n}")),
         "missing field `error` at line 4 column 3"},
        // A value built in code has no text, so no position.
        {"not read from text", as_status(TaskOffer::from_json(Json::object())), "missing field `task_id`"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.status.ok()) << c.name;
        EXPECT_EQ(c.status.error(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace quarvel::protocol
