// The component side of the exchange with the agent: one request line in, one response line
// out. A component is a set of action handlers:
//
//   int main() {
//       quarvel::component_sdk::Component component;
//       component.on("hello", [](const quarvel::component_sdk::Arguments& args) -> quarvel::component_sdk::ActionResult {
//           return quarvel::json::Json{{"greeting", "hello " + args.required_string("name")}};
//       });
//       return component.run();
//   }
//
// The request is decoded strictly (its API version checked); "execute" goes to the handler
// of its action. Whatever happens, exactly one response line is written: "executed" with the
// handler's result, or "error" with a code, a message and whether a retry may help. A handler
// that throws, an unknown action or a malformed request become errors, never a crash, and
// nothing else is ever written to standard output.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>

#include "quarvel/component_sdk/arguments.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/json.hpp"

namespace quarvel::component_sdk {

// A failed action, as the task's error.
struct ActionError {
    std::string code;
    std::string message;
    bool retryable = false;
};

using ActionResult = Result<json::Json, ActionError>;
using Handler = std::function<ActionResult(const Arguments& arguments)>;

// The longest request line read; a longer one is answered with "invalid_request".
inline constexpr std::size_t max_request_line = std::size_t{16} << 20;

class Component {
public:
    Component& on(std::string action, Handler handler);

    // Serves one request from `in` and writes its response line to `out`. Returns the exit
    // status: 0 when a response was written, 1 when none could be.
    int serve(std::istream& in, std::ostream& out) const;
    // serve() on standard input and output.
    int run() const;

private:
    std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace quarvel::component_sdk
