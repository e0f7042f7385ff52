// The three steps of one cancellation attempt through the "process" component.
#include "execution/process_cancellation.hpp"

#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "admission/component_admission.hpp"
#include "components/component_root.hpp"
#include "delivery/journal_names.hpp"
#include "quarvel/component_runtime/process.hpp"

namespace quarvel::agent {
namespace {

constexpr const char* process_component = "process";

}  // namespace

Result<std::shared_ptr<const ProcessComponent>> load_process_component(const std::filesystem::path& component_root,
                                                                       std::optional<ComponentFence> fence) {
    auto dir = component_dir(component_root, process_component);
    if (!dir) return fail(std::move(dir).error());
    auto text = component_runtime::read_manifest_text(*dir / "component.json");
    if (!text) return fail(fmt::format("read process component manifest: {}", text.error().message()));
    auto manifest = component_runtime::ComponentManifest::parse(*text);
    if (!manifest) return fail(fmt::format("parse process component manifest: {}", manifest.error().message()));
    return std::make_shared<const ProcessComponent>(
        ProcessComponent{std::move(*dir), std::move(*manifest), std::move(fence)});
}

Result<AdmittedCancellation> admit_process_cancellation(AgentKernel& kernel,
                                                        std::shared_ptr<const ProcessComponent> component,
                                                        const TaskId& task_id, std::uint64_t now_millis) {
    // One UUID names both the task and its idempotency key.
    const auto name = "cancel-" + random_uuid_hex();
    auto cancel_id = TaskId::create(name);
    if (!cancel_id) return fail("generate cancellation task id");
    auto key = IdempotencyKey::create(name);
    if (!key) return fail("generate cancellation idempotency key");

    ComponentTask task{std::nullopt, std::move(*cancel_id), std::move(*key), process_component, "cancel",
                       json::Json{{"task_key", task_id.str()}}};
    auto admission = submit_component(kernel, component->manifest, task, now_millis);
    if (const auto* rejected = admission.rejected())
        return fail(fmt::format("process cancellation rejected: {}", rejected->rejection.message));
    // The approval request is dropped: a cancellation is never put to a person.
    if (admission.approval_required()) return fail("process cancellation unexpectedly requires approval");
    return AdmittedCancellation{task_id, std::move(component), admission.authorized()->execution,
                                "cancel:" + task_id.str()};
}

Status send_process_cancellation(const AdmittedCancellation& cancellation, Millis limit) {
    const auto& component = *cancellation.component;
    auto process = start_component(component.dir, component.manifest, component.fence);
    if (!process) return fail(fmt::format("start process cancellation component: {}", process.error().message()));
    auto response = cancellation.execution.execute(component.manifest, *process, cancellation.request_id, limit);
    if (!response) return fail(fmt::format("execute process cancellation: {}", response.error().message()));
    const auto& payload = response->payload;
    if (payload.as_executed()) return {};
    if (auto error = payload.as_error()) return fail(fmt::format("process cancellation failed: {}", error->error.message));
    std::ostringstream rendered;
    rendered << payload;
    return fail(fmt::format("unexpected process cancellation response: {}", rendered.str()));
}

}  // namespace quarvel::agent
