// One request line, as a component built on the SDK reads it. Besides not crashing: whatever
// arrives, the component writes exactly one line that the agent's own decoder accepts, which
// answers the request id the line carried, and an echo action returns its arguments unchanged.
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quarvel/component_runtime/codec.hpp"
#include "quarvel/component_sdk/component.hpp"

namespace {

using namespace quarvel;
using component_sdk::ActionResult;
using component_sdk::Arguments;

const component_sdk::Component& component() {
    static const component_sdk::Component served = [] {
        component_sdk::Component c;
        c.on("echo", [](const Arguments& args) -> ActionResult { return args.json(); });
        c.on("read", [](const Arguments& args) -> ActionResult {
            args.allow_only({"path", "limit", "follow", "names", "env"});
            json::Json read = {{"path", args.required_string("path")}};
            if (auto limit = args.optional_u64("limit")) read["limit"] = *limit;
            if (auto follow = args.optional_bool("follow")) read["follow"] = *follow;
            if (auto names = args.optional_string_list("names")) read["names"] = *names;
            if (auto env = args.optional_string_map("env")) read["env"] = *env;
            return read;
        });
        c.on("refuse", [](const Arguments&) -> ActionResult {
            return quarvel::fail(component_sdk::ActionError{"refused", "the action refused", true});
        });
        c.on("throw", [](const Arguments&) -> ActionResult { throw std::runtime_error("handler threw"); });
        return c;
    }();
    return served;
}

// The request id the line carried, read as plainly as possible; none when it carried none.
std::string request_id_sent(std::string_view line) {
    auto parsed = json::parse_strict(line.substr(0, line.find('\n')));
    if (!parsed || !parsed->is_object()) return {};
    auto id = parsed->find("request_id");
    return id != parsed->end() && id->is_string() ? id->get<std::string>() : std::string{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    std::istringstream in{std::string(input)};
    std::ostringstream out;
    fuzz::require(component().serve(in, out) == 0, "a response is always written");
    const std::string written = out.str();
    fuzz::require(!written.empty() && written.find('\n') == written.size() - 1, "exactly one line is written",
                  written);

    auto response = component_runtime::decode_response(written);
    fuzz::require(bool(response), "the agent decodes every response", written);
    fuzz::require(response->request_id == request_id_sent(input), "the response answers the request id", written);

    // An echo that was served returns exactly what it was given.
    auto request = json::parse_strict(input.substr(0, input.find('\n')));
    if (!request) return 0;
    auto envelope = component_api::RequestEnvelope::from_json(*request);
    if (!envelope || !component_api::check_api_version(envelope->api_version)) return 0;
    const auto* execute = envelope->payload.as_execute();
    if (!execute || execute->action != "echo") return 0;
    const auto* executed = response->payload.as_executed();
    fuzz::require(executed != nullptr, "an echo is executed", written);
    fuzz::require(json::strict_equal(executed->result, execute->arguments), "an echo returns its arguments", written);
    return 0;
}
