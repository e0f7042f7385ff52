// The resource class of a task offer: which scheduler exclusion its tool needs, as the tool
// table's row says, with the key of a keyed kind read from the offer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarvel/protocol/records.hpp"
#include "tools/tool_table.hpp"

namespace quarvel::agent {

struct ResourceDomain {
    ResourceKind kind = ResourceKind::Exclusive;
    std::string key;  // the raw key text for Workspace and Session; empty otherwise

    static ResourceDomain read_only() { return {ResourceKind::ReadOnly, {}}; }
    static ResourceDomain process() { return {ResourceKind::Process, {}}; }
    static ResourceDomain browser() { return {ResourceKind::Browser, {}}; }
    static ResourceDomain workspace(std::string key) { return {ResourceKind::Workspace, std::move(key)}; }
    static ResourceDomain session(std::string key) { return {ResourceKind::Session, std::move(key)}; }
    static ResourceDomain exclusive() { return {ResourceKind::Exclusive, {}}; }

    friend bool operator==(const ResourceDomain&, const ResourceDomain&) = default;
};

// "ReadOnly", "Process", "Browser", "Workspace", "Session", "Exclusive".
std::string_view resource_kind_name(ResourceKind kind);
// The kind's name, with the key in parentheses for keyed kinds: "Workspace(/srv/app)".
std::string describe(const ResourceDomain& domain);

// The domain of the offer's tool, from its tool-table row. A keyed tool whose key argument is missing, not a JSON
// string, or empty falls back to Exclusive; unknown tools are Exclusive.
ResourceDomain resource_domain(const protocol::TaskOffer& offer);

// The offer's "path" argument when it is a non-empty JSON string.
std::optional<std::string> workspace_argument(const protocol::TaskOffer& offer);

}  // namespace quarvel::agent
