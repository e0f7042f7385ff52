// Where a task offer goes: to an installed component action or to the built-in tools. The
// installed components are looked up once per batch (the first time an offer of it needs
// routing) and every offer of the batch is routed against that one discovery.
#pragma once

#include <filesystem>
#include <memory>
#include <variant>
#include <vector>

#include "component_execution/component_task.hpp"
#include "components/component_root.hpp"
#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/records.hpp"

namespace quarvel::agent {

// An offer's destination, with what running it needs loaded.
struct OfferRoute {
    struct Builtin {};
    struct Component {
        ComponentTask task;                   // the offer addressed to the component action
        std::filesystem::path component_dir;  // component root joined with the name, not canonical
        component_runtime::ComponentManifest manifest;  // read again from its "component.json"
    };
    std::variant<Builtin, Component> value;

    const Component* component() const { return std::get_if<Component>(&value); }
};

// Routes the offers of one batch against a single discovery of the component root.
class OfferRouter {
public:
    explicit OfferRouter(ComponentRoot component_root) : root_(std::move(component_root)) {}

    // The component action whose tool route equals the offer's tool, with its task (the
    // arguments the tool's row adds set to the task id) and its directory and manifest; the
    // built-in route when no installed component serves it. Errors: the scan's (repeated for
    // every later offer of the batch), "invalid component name: {name}", "read component
    // manifest: {error}", "parse component manifest: {error}".
    Result<OfferRoute> route(const protocol::TaskOffer& offer);

private:
    ComponentRoot root_;
    std::shared_ptr<const ComponentRoot::Discovery> installed_;
};

}  // namespace quarvel::agent
