#include "execution/process_cancellation.hpp"

#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "component_execution/authorized_execution.hpp"
#include "component_execution/component_task.hpp"
#include "components/component_root.hpp"
#include "delivery/journal_names.hpp"
#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/component_runtime/process.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;

constexpr const char* process_component = "process";

struct ProcessComponent {
    std::filesystem::path dir;
    component_runtime::ComponentManifest manifest;
};

Result<ProcessComponent> load_process_component(const std::filesystem::path& component_root) {
    auto dir = component_dir(component_root, process_component);
    if (!dir) return fail(std::move(dir).error());
    auto text = component_runtime::read_manifest_text(*dir / "component.json");
    if (!text) return fail(fmt::format("read process component manifest: {}", text.error().message()));
    auto manifest = component_runtime::ComponentManifest::parse(*text);
    if (!manifest) return fail(fmt::format("parse process component manifest: {}", manifest.error().message()));
    return ProcessComponent{std::move(*dir), std::move(*manifest)};
}

// Starts the component, sends the one request and judges the answer; the process is stopped
// and reaped when its owner goes out of scope, whatever happened.
Status call_cancel(const ProcessComponent& component, const AuthorizedComponentExecution& execution,
                   const std::string& request_id, Millis limit) {
    auto process =
        component_runtime::ComponentProcess::spawn_from_manifest_with_env(component.dir, component.manifest, {});
    if (!process) return fail(fmt::format("start process cancellation component: {}", process.error().message()));
    auto response = execution.execute(component.manifest, *process, request_id, limit);
    if (!response) return fail(fmt::format("execute process cancellation: {}", response.error().message()));
    const auto& payload = response->payload;
    if (payload.as_executed()) return {};
    if (auto error = payload.as_error()) return fail(fmt::format("process cancellation failed: {}", error->error.message));
    std::ostringstream rendered;
    rendered << payload;
    return fail(fmt::format("unexpected process cancellation response: {}", rendered.str()));
}

}  // namespace

// g++ 12 reports Asio's own frame deallocation of this coroutine as mismatched with its
// allocation (both are Asio's operator new/delete pair); the warning is a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Status> signal_process_cancellation(const CancellationContext& context, const TaskId& task_id) {
    auto load = [&context] { return load_process_component(context.component_root); };
    auto component = co_await run_blocking(context.pool, std::move(load));
    if (!component) co_return fail(std::move(component).error());

    // One UUID names both the task and its idempotency key.
    const auto name = "cancel-" + random_uuid_hex();
    auto cancel_id = TaskId::create(name);
    if (!cancel_id) co_return fail("generate cancellation task id");
    auto key = IdempotencyKey::create(name);
    if (!key) co_return fail("generate cancellation idempotency key");

    ComponentTask task{std::nullopt, std::move(*cancel_id), std::move(*key), process_component, "cancel",
                       json::Json{{"task_key", task_id.str()}}};
    auto admission = submit_component(context.kernel, component->manifest, task, context.clock.now_millis());
    if (const auto* rejected = admission.rejected())
        co_return fail(fmt::format("process cancellation rejected: {}", rejected->rejection.message));
    // The approval request is dropped: a cancellation is never put to a person.
    if (admission.approval_required()) co_return fail("process cancellation unexpectedly requires approval");

    const auto& execution = admission.authorized()->execution;
    const std::string request_id = "cancel:" + task_id.str();
    auto call = [&component, &execution, &request_id, limit = context.call_limit] {
        return call_cancel(*component, execution, request_id, limit);
    };
    co_return co_await run_blocking(context.pool, std::move(call));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace quarvel::agent
