#include "component_execution/component_task.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "components/component_root.hpp"
#include "config/env.hpp"
#include "quarvel/component_runtime/io_error.hpp"

namespace quarvel::agent {

protocol::TaskOffer ComponentTask::into_offer() const {
    return protocol::TaskOffer{task_id, fmt::format("component:{}:{}", component, action), arguments,
                               idempotency_key, deadline};
}

Result<std::optional<ComponentTask>> component_task_from_offer(const protocol::TaskOffer& offer) {
    auto manifests = installed_components();
    if (!manifests) return fail(std::move(manifests).error());
    for (const auto& manifest : *manifests) {
        for (const auto& action : manifest.actions) {
            if (!action.tool || *action.tool != offer.tool) continue;
            json::Json arguments = offer.arguments;
            if (offer.tool == "process.exec" && arguments.is_object()) arguments["_task_key"] = offer.task_id.str();
            return std::optional<ComponentTask>(ComponentTask{offer.deadline_ms, offer.task_id, offer.idempotency_key,
                                                              manifest.name, action.name, std::move(arguments)});
        }
    }
    return std::optional<ComponentTask>{};
}

namespace {

Result<std::string> read_text(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(component_runtime::io_error_text(errno));
    std::string content;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return fail(component_runtime::io_error_text(error));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(content)) return fail(std::string("stream did not contain valid UTF-8"));
    return content;
}

}  // namespace

Result<ComponentPlanParts> load_component_plan_parts_for(ComponentTask task) {
    auto dir = component_dir(task.component);
    if (!dir) return fail(std::move(dir).error());
    auto text = read_text(*dir / "component.json");
    if (!text) return fail(fmt::format("read component manifest: {}", text.error()));
    auto manifest = component_runtime::ComponentManifest::parse(*text);
    if (!manifest) return fail(fmt::format("parse component manifest: {}", manifest.error().message()));
    return ComponentPlanParts{std::move(task), std::move(*dir), std::move(*manifest)};
}

Result<ComponentPlanParts> load_component_plan_parts(const protocol::TaskOffer& offer) {
    auto task = component_task_from_offer(offer);
    if (!task) return fail(std::move(task).error());
    if (!*task) return fail(fmt::format("unsupported component tool {}", offer.tool));
    return load_component_plan_parts_for(std::move(**task));
}

ComponentRequest component_request(const component_runtime::ComponentManifest& manifest, const ComponentTask& task) {
    ComponentRequest request{manifest.validate().ok(), manifest.name, task.component, task.action, std::nullopt,
                             task.into_offer()};
    if (const auto* action = manifest.action(task.action))
        request.declared_action = ComponentActionRequirement{action->capability, action->scope_argument};
    return request;
}

}  // namespace quarvel::agent
