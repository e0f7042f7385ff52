#include "scheduler/resource_domain.hpp"

namespace quarvel::agent {
namespace {

std::optional<std::string> text_argument(const protocol::TaskOffer& offer, std::string_view name) {
    const auto& arguments = offer.arguments;
    if (!arguments.is_object()) return std::nullopt;
    auto found = arguments.find(name);
    if (found == arguments.end() || !found->is_string()) return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

ResourceDomain keyed(ResourceKind kind, std::optional<std::string> key) {
    if (!key) return ResourceDomain::exclusive();
    return {kind, std::move(*key)};
}

}  // namespace

std::string_view resource_kind_name(ResourceKind kind) {
    switch (kind) {
        case ResourceKind::ReadOnly: return "ReadOnly";
        case ResourceKind::Process: return "Process";
        case ResourceKind::Browser: return "Browser";
        case ResourceKind::Workspace: return "Workspace";
        case ResourceKind::Session: return "Session";
        case ResourceKind::Exclusive: return "Exclusive";
    }
    return "Exclusive";
}

std::string describe(const ResourceDomain& domain) {
    std::string text(resource_kind_name(domain.kind));
    if (domain.kind == ResourceKind::Workspace || domain.kind == ResourceKind::Session) {
        text += '(';
        text += domain.key;
        text += ')';
    }
    return text;
}

ResourceDomain resource_domain(const protocol::TaskOffer& offer) {
    const ToolRow* row = tool_row(offer.tool);
    if (!row) return ResourceDomain::exclusive();
    if (row->resource_key) return keyed(row->resource, text_argument(offer, *row->resource_key));
    return {row->resource, {}};
}

std::optional<std::string> workspace_argument(const protocol::TaskOffer& offer) {
    return text_argument(offer, "path");
}

}  // namespace quarvel::agent
