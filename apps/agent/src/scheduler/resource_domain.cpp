#include "scheduler/resource_domain.hpp"

#include <algorithm>
#include <array>

namespace quarvel::agent {
namespace {

using namespace std::string_view_literals;

constexpr std::array read_only_tools = {"fs.list"sv,      "fs.read"sv,      "git.status"sv,   "git.diff"sv,
                                        "agent.echo"sv,   "process.list"sv, "process.logs"sv, "process.wait"sv};
constexpr std::array process_tools = {"ssh.exec"sv, "ssh.check"sv, "process.exec"sv, "process.start"sv,
                                      "process.stop"sv};
constexpr std::array browser_tools = {"browser.act"sv, "browser.status"sv, "browser.targets"sv,
                                      "browser.snapshot"sv};
constexpr std::array project_tools = {"git.stage"sv, "git.commit"sv, "git.push"sv};
constexpr std::array session_tools = {"browser.type"sv, "browser.click"sv, "browser.upload"sv,
                                      "browser.navigate"sv, "browser.download"sv};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& tools, std::string_view tool) {
    return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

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
    std::string_view tool = offer.tool;
    if (listed(read_only_tools, tool)) return ResourceDomain::read_only();
    if (listed(process_tools, tool)) return ResourceDomain::process();
    if (listed(browser_tools, tool)) return ResourceDomain::browser();
    if (tool == "fs.write") return keyed(ResourceKind::Workspace, workspace_argument(offer));
    if (listed(project_tools, tool)) return keyed(ResourceKind::Workspace, text_argument(offer, "project"));
    if (listed(session_tools, tool)) return keyed(ResourceKind::Session, text_argument(offer, "session_id"));
    return ResourceDomain::exclusive();
}

std::optional<std::string> workspace_argument(const protocol::TaskOffer& offer) {
    return text_argument(offer, "path");
}

}  // namespace quarvel::agent
