#include "admission/offer_route.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "components/component_root.hpp"
#include "tools/tool_table.hpp"

namespace quarvel::agent {
namespace {

// The offer addressed to the component action, with the arguments the tool's row adds.
ComponentTask component_task(const protocol::TaskOffer& offer, const component_runtime::ComponentManifest& manifest,
                             const component_runtime::ComponentAction& action) {
    json::Json arguments = offer.arguments;
    const ToolRow* row = tool_row(offer.tool);
    if (row && row->task_key_argument && arguments.is_object())
        arguments[std::string(*row->task_key_argument)] = offer.task_id.str();
    return ComponentTask{offer.deadline_ms, offer.task_id, offer.idempotency_key,
                         manifest.name,     action.name,   std::move(arguments)};
}

}  // namespace

Result<OfferRoute> OfferRouter::route(const protocol::TaskOffer& offer) {
    if (!installed_) installed_ = root_.discovery();
    if (!*installed_) return fail(installed_->error());

    for (const auto& manifest : **installed_) {
        for (const auto& action : manifest.actions) {
            if (!action.tool || *action.tool != offer.tool) continue;
            // The plan runs what the component's manifest says now, so it is read again.
            auto dir = component_dir(root_.path(), manifest.name);
            if (!dir) return fail(std::move(dir).error());
            auto text = component_runtime::read_manifest_text(*dir / "component.json");
            if (!text) return fail(fmt::format("read component manifest: {}", text.error().message()));
            auto current = component_runtime::ComponentManifest::parse(*text);
            if (!current) return fail(fmt::format("parse component manifest: {}", current.error().message()));
            return OfferRoute{OfferRoute::Component{component_task(offer, manifest, action), std::move(*dir),
                                                    std::move(*current)}};
        }
    }
    return OfferRoute{OfferRoute::Builtin{}};
}

}  // namespace quarvel::agent
