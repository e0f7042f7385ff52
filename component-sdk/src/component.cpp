/*
 * Answers a single JSON request per call: one line is read, its action is looked up among the
 * registered handlers, and the outcome is written back as one JSON line. Refusals and handler
 * exceptions become error responses on that same path. Handlers have to be registered before
 * serving starts, because serving only reads the map.
 */
#include "quarvel/component_sdk/component.hpp"

#include <exception>
#include <iostream>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "quarvel/component_api/records.hpp"

namespace quarvel::component_sdk {
namespace {

namespace api = component_api;

// One line without its line feed; nothing when the line is longer than the cap.
std::optional<std::string> read_line(std::istream& in) {
    std::string line;
    auto* buffer = in.rdbuf();
    for (;;) {
        // Reading from the buffer directly leaves the stream's state flags untouched. A 0xFF byte
        // arrives as 255, so it is not mistaken for end of input.
        const auto c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof() || c == '\n') return line;
        // Tested after the line-end check, so a line of exactly the cap passes: with a cap of 4,
        // "abcd\n" is returned and "abcde" is refused at the "e". The rest of a refused line stays
        // unread.
        if (line.size() == max_request_line) return std::nullopt;
        line.push_back(static_cast<char>(c));
    }
}

ActionError error(std::string code, std::string message) { return ActionError{std::move(code), std::move(message), false}; }

// What the request asks, or why it cannot be served. The request id is kept whenever the
// line carried one, so that even a refusal answers the right request.
ActionResult answer(const std::map<std::string, Handler, std::less<>>& handlers, const std::optional<std::string>& line,
                    std::string& request_id) {
    if (!line) return fail(error("invalid_request", "request line is too long"));
    auto parsed = json::parse_strict(*line);
    if (!parsed) return fail(error("invalid_request", "request is not JSON: " + parsed.error()));
    // Taken from the raw JSON before the envelope is decoded, since decoding may fail and the
    // refusal still needs the id.
    if (parsed->is_object()) {
        auto id = parsed->find("request_id");
        if (id != parsed->end() && id->is_string()) request_id = id->get<std::string>();
    }
    auto envelope = api::RequestEnvelope::from_json(*parsed);
    if (!envelope) return fail(error("invalid_request", "request is malformed: " + envelope.error()));
    if (!api::check_api_version(envelope->api_version))
        return fail(error("unsupported_version", "request uses an API version this component does not speak"));
    const auto* execute = envelope->payload.as_execute();
    if (!execute) return fail(error("unsupported_request", "only execute requests are served"));
    auto handler = handlers.find(execute->action);
    if (handler == handlers.end()) return fail(error("unknown_action", "no action named " + execute->action));
    try {
        return handler->second(Arguments(execute->arguments));
    } catch (const ArgumentError& e) {
        return fail(error("invalid_arguments", e.what()));
    } catch (const std::exception& e) {
        return fail(error("internal_error", e.what()));
    } catch (...) {
        return fail(error("internal_error", "the action failed"));
    }
}

}  // namespace

Component& Component::on(std::string action, Handler handler) {
    // Registering an action again replaces its earlier handler.
    handlers_.insert_or_assign(std::move(action), std::move(handler));
    return *this;
}

int Component::serve(std::istream& in, std::ostream& out) const {
    std::string request_id;
    const auto line = read_line(in);
    auto result = answer(handlers_, line, request_id);
    auto payload = result ? api::ComponentResponse::executed(std::move(*result))
                          : api::ComponentResponse::error(
                                api::ComponentError{result.error().code, result.error().message, result.error().retryable});
    // The id is still empty here when the line was too long or was not JSON.
    const api::ResponseEnvelope envelope{api::ComponentApiVersion::current(), request_id, std::move(payload)};
    // Bytes that are not UTF-8 (output of some program, say) are sent as U+FFFD, never refused.
    out << envelope.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    out.flush();
    // The exit code reports only whether the response was written; a refused request still yields
    // 0.
    return out ? 0 : 1;
}

int Component::run() const { return serve(std::cin, std::cout); }

}  // namespace quarvel::component_sdk
