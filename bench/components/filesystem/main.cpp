// The trivial component the benchmarks call: "read" answers {"ok": true} at once, or after
// "sleep_ms" milliseconds so that many calls overlap; it reads nothing. It stands in for the
// filesystem component under its name and tool: the policy lets that component read in every
// security mode, and the scheduler runs "fs.read" without a lane, so concurrent tasks overlap.
#include <chrono>
#include <thread>

#include "quarvel/component_sdk/component.hpp"

namespace sdk = quarvel::component_sdk;

int main() {
    sdk::Component component;
    component.on("read", [](const sdk::Arguments& args) -> sdk::ActionResult {
        args.allow_only({"path", "sleep_ms"});
        if (auto sleep_ms = args.optional_u64("sleep_ms"))
            std::this_thread::sleep_for(std::chrono::milliseconds(*sleep_ms));
        return quarvel::json::Json{{"ok", true}};
    });
    return component.run();
}
