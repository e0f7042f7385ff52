// The component side of the exchange: one request line in, exactly one response line out,
// whatever the request or the handler does.
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvel/component_sdk/component.hpp"
#include "quarvel/testing/process.hpp"

namespace quarvel::component_sdk {
namespace {

using json::Json;

// Joins the request as text, so a case can put in any version object. The action is inserted
// without escaping and must not contain quotes or backslashes; the arguments are dumped as JSON
// and may hold any type, even an array.
std::string request(const std::string& action, const Json& arguments, const std::string& version = R"({"major":1,"minor":0})") {
    return R"({"api_version":)" + version + R"(,"request_id":"component:t-1","payload":{"method":"execute","action":")" +
           action + R"(","arguments":)" + arguments.dump() + "}}\n";
}

// Offers one action for each way a handler can end: returning a result, returning its own error,
// or throwing.
Component sample() {
    Component component;
    component.on("greet", [](const Arguments& args) -> ActionResult {
        // Names outside this list end the call with invalid_arguments, as the case with "loud"
        // shows.
        args.allow_only({"name", "times"});
        // A missing count means one greeting, while a present but negative one is refused rather
        // than defaulted.
        const auto times = args.optional_u64("times").value_or(1);
        std::string greeting;
        // Nothing separates the repeats, so ada with times 2 gives "hello adahello ada".
        for (std::uint64_t i = 0; i < times; ++i) greeting += "hello " + args.required_string("name");
        return Json{{"greeting", greeting}};
    });
    component.on("refuse", [](const Arguments&) -> ActionResult {
        // The last value marks the error as retryable, which the failure table expects for "busy"
        // alone.
        return fail(ActionError{"busy", "try later", true});
    });
    component.on("throw", [](const Arguments&) -> ActionResult { throw std::runtime_error("broken"); });
    return component;
}

// Sends the input through a new sample component in memory and returns the parsed response. The
// exit code is handed back only if the caller passes a pointer.
Json serve(const std::string& input, int* status = nullptr) {
    std::istringstream in(input);
    std::ostringstream out;
    const int code = sample().serve(in, out);
    if (status) *status = code;
    const auto text = out.str();
    // The first newline must also be the last character, so a second line of output fails here.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "exactly one line: " << text;
    return Json::parse(text);
}

TEST(ComponentSdk, AnswersAnExecuteWithTheHandlersResult) {
    int status = -1;
    // status starts at -1, so the 0 expected below must come from serve.
    auto response = serve(request("greet", {{"name", "ada"}, {"times", 2}}), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(response, Json::parse(R"({"api_version":{"major":1,"minor":0},"request_id":"component:t-1",
        "payload":{"status":"executed","result":{"greeting":"hello adahello ada"}}})"));
}

TEST(ComponentSdk, EveryFailureIsOneErrorResponse) {
    struct Case {
        const char* name;
        std::string input;
        std::string code;
        std::string message_start;
        std::string request_id;
    };
    // The id is echoed whenever the line could be read as JSON, even for a refused method such as
    // the one sent with r-9. A repeated key counts as unreadable, so that response has an empty id
    // although the line contains two.
    const std::vector<Case> cases = {
        {"handler's own error", request("refuse", Json::object()), "busy", "try later", "component:t-1"},
        {"handler throws", request("throw", Json::object()), "internal_error", "broken", "component:t-1"},
        {"unknown action", request("fly", Json::object()), "unknown_action", "no action named fly", "component:t-1"},
        {"unknown argument", request("greet", {{"name", "a"}, {"loud", true}}), "invalid_arguments", "loud: ",
         "component:t-1"},
        {"wrong type", request("greet", {{"name", 7}}), "invalid_arguments", "name: expected a string", "component:t-1"},
        {"negative number", request("greet", {{"name", "a"}, {"times", -1}}), "invalid_arguments", "times: ",
         "component:t-1"},
        {"arguments not an object", request("greet", Json::array()), "invalid_arguments", "arguments: ",
         "component:t-1"},
        {"newer major version", request("greet", {{"name", "a"}}, R"({"major":2,"minor":0})"), "unsupported_version",
         "", "component:t-1"},
        {"not JSON", "hello\n", "invalid_request", "request is not JSON", ""},
        {"duplicate key", R"({"request_id":"a","request_id":"b"})" "\n", "invalid_request", "request is not JSON", ""},
        {"not an execute", R"({"api_version":{"major":1,"minor":0},"request_id":"r-9","payload":{"method":"health"}})" "\n",
         "unsupported_request", "", "r-9"},
        {"no line at all", "", "invalid_request", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = serve(c.input);
        EXPECT_EQ(response["request_id"], c.request_id);
        EXPECT_EQ(response["payload"]["status"], "error");
        const auto& error = response["payload"]["error"];
        EXPECT_EQ(error["code"], c.code);
        // rfind with position 0 can match only at the start, so this is a prefix test. An empty
        // message_start matches any text, which leaves the wording open in those cases.
        EXPECT_EQ(error["message"].get<std::string>().rfind(c.message_start, 0), 0u) << error;
        EXPECT_EQ(error["retryable"], c.code == "busy");
    }
}

TEST(ComponentSdk, BytesThatAreNotUtf8AreReplacedNotRefused) {
    Component component;
    // The literal is split because a hex escape takes every hex digit that follows, and "b" would
    // become part of it.
    component.on("raw", [](const Arguments&) -> ActionResult { return Json{{"out", std::string("a\xff" "b")}}; });
    std::istringstream in(request("raw", Json::object()));
    std::ostringstream out;
    EXPECT_EQ(component.serve(in, out), 0);
    // The single bad byte becomes EF BF BD, the UTF-8 form of the replacement character U+FFFD,
    // and its neighbours are kept.
    EXPECT_EQ(Json::parse(out.str())["payload"]["result"]["out"], "a\xEF\xBF\xBD" "b");
}

// The component guide's one-file component (docs/components.md), built from the guide itself, as its own process.
TEST(ComponentSdk, TheReadmesOneFileComponentAnswersAndRefuses) {
    // Here the whole payload is compared, so the full message text and the retryable flag are
    // fixed too.
    struct Case {
        const char* name;
        Json arguments;
        Json payload;
    };
    const std::vector<Case> cases{
        {"greets", {{"name", "ada"}}, {{"status", "executed"}, {"result", {{"greeting", "hello ada"}}}}},
        {"refuses an unknown argument", {{"name", "ada"}, {"loud", true}},
         {{"status", "error"},
          {"error", {{"code", "invalid_arguments"}, {"message", "loud: not an argument of this action"}, {"retryable", false}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ProcessOptions options;
        options.stdin_data = request("greet", c.arguments);
        auto result = testing::run_process(QUARVEL_README_COMPONENT, {}, options);
        // A refused request also exits with 0: the refusal travels in the payload, not in the exit
        // code.
        EXPECT_EQ(result.exit_code, 0) << result.err;
        const auto response = Json::parse(result.out, nullptr, false);
        EXPECT_EQ(response["payload"], c.payload) << result.out;
        EXPECT_EQ(response["request_id"], "component:t-1");
    }
}

}  // namespace
}  // namespace quarvel::component_sdk
