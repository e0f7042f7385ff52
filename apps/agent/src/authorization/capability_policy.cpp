#include "authorization/capability_policy.hpp"

#include <system_error>

#include <fmt/format.h>

#include "quarvel/platform/paths.hpp"
#include "tools/tool_table.hpp"

namespace quarvel::agent {

namespace {

static_assert(static_cast<int>(SecurityMode::Trusted) == static_cast<int>(CapabilityMode::Allow));
static_assert(static_cast<int>(SecurityMode::Guarded) == static_cast<int>(CapabilityMode::RequireApproval));
static_assert(static_cast<int>(SecurityMode::Locked) == static_cast<int>(CapabilityMode::Deny));

Capability capability(std::string_view name) {
    return must(Capability::create(std::string(name)), "built-in capability names must be valid");
}

std::strong_ordering bytewise(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

std::string_view capability_mode_name(CapabilityMode mode) {
    switch (mode) {
        case CapabilityMode::Allow: return "Allow";
        case CapabilityMode::RequireApproval: return "RequireApproval";
        case CapabilityMode::Deny: return "Deny";
    }
    return "Deny";
}

std::string_view security_mode_display_name(SecurityMode mode) {
    switch (mode) {
        case SecurityMode::Trusted: return "Trusted";
        case SecurityMode::Guarded: return "Guarded";
        case SecurityMode::Locked: return "Locked";
    }
    return "Trusted";
}

CapabilityMode acting_capability_mode(SecurityMode mode) {
    return static_cast<CapabilityMode>(static_cast<std::uint8_t>(mode));
}

std::string AuthorizationPrincipal::label() const {
    return component_ ? fmt::format("component:{}", *component_) : std::string("agent-tool");
}

std::strong_ordering operator<=>(const AuthorizationPrincipal& a, const AuthorizationPrincipal& b) {
    if (a.is_agent() || b.is_agent()) return b.is_agent() <=> a.is_agent();
    return bytewise(*a.component_, *b.component_);
}

void CapabilityPolicy::set_mode(Capability cap, CapabilityMode mode) {
    modes_.insert_or_assign(Key{AuthorizationPrincipal::agent(), std::move(cap)}, mode);
}

void CapabilityPolicy::set_mode_for(std::string component_id, Capability cap, CapabilityMode mode) {
    modes_.insert_or_assign(Key{AuthorizationPrincipal::component(std::move(component_id)), std::move(cap)}, mode);
}

CapabilityMode CapabilityPolicy::mode_for_principal(const AuthorizationPrincipal& principal, const Capability& cap,
                                                    const std::optional<std::string>& scope) const {
    if (scope && granted_scopes_.contains(GrantedScope{principal, cap, *scope})) return CapabilityMode::Allow;
    auto found = modes_.find(Key{principal, cap});
    return found == modes_.end() ? CapabilityMode::Deny : found->second;
}

void CapabilityPolicy::grant_scope(AuthorizationPrincipal principal, Capability cap, std::string scope) {
    granted_scopes_.insert(GrantedScope{std::move(principal), std::move(cap), std::move(scope)});
}

CapabilityPolicy build_capability_policy(SecurityMode mode, const WriteRoots& write_roots) {
    const CapabilityMode acting = acting_capability_mode(mode);
    CapabilityPolicy policy;
    policy.set_mode(capability("agent.echo"), CapabilityMode::Allow);
    policy.set_mode_for("filesystem", capability("fs.read"), CapabilityMode::Allow);
    // Writing needs somewhere it is allowed to land; without write roots it stays denied.
    if (!write_roots.empty())
        for (const auto& row : tool_rows())
            if (row.writes_path && row.capability)
                policy.set_mode_for("filesystem", capability(*row.capability), acting);
    policy.set_mode_for("browser", capability("browser.inspect"), CapabilityMode::Allow);
    policy.set_mode_for("browser", capability("browser.act"), acting);
    policy.set_mode_for("desktop", capability("desktop.inspect"), acting);
    policy.set_mode_for("desktop", capability("desktop.act"), acting);
    policy.set_mode_for("process", capability("process.execute"), acting);
    policy.set_mode_for("process", capability("process.manage"),
                        mode == SecurityMode::Locked ? CapabilityMode::Deny : CapabilityMode::Allow);
    policy.set_mode_for("git", capability("git.read"), acting);
    policy.set_mode_for("git", capability("git.write"), acting);
    policy.set_mode_for("ssh", capability("remote.ssh"), acting);
    return policy;
}

Result<WriteRoots> parse_write_roots(const std::optional<std::string>& setting) {
    WriteRoots roots;
    if (!setting || setting->empty()) return roots;
    std::string_view rest = *setting;
    while (true) {
        const auto colon = rest.find(':');
        const std::string entry(rest.substr(0, colon));
        if (entry.empty() || entry.front() != '/')
            return fail("QUARVEL_VAVU_WRITE_ROOTS must contain only absolute paths");
        auto resolved = platform::canonical_path(entry);
        if (!resolved) {
            // The system's description alone, without the error number.
            const auto& error = resolved.error();
            return fail(fmt::format("canonicalize write root {}: {}", entry,
                                    error.kind() == platform::FileError::Kind::Os ? error.os_error().message()
                                                                                  : error.message()));
        }
        std::filesystem::path canonical = std::move(*resolved);
        std::error_code ec;
        const auto status = std::filesystem::status(canonical, ec);
        if (ec) return fail(fmt::format("inspect write root {}: {}", canonical.string(), ec.message()));
        if (!std::filesystem::is_directory(status))
            return fail(fmt::format("configured write root is not a directory: {}", canonical.string()));
        bool seen = false;
        for (const auto& root : roots) seen = seen || root == canonical;
        if (!seen) roots.push_back(std::move(canonical));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return roots;
}

Result<WriteRoots> configured_write_roots(const Settings& settings) { return parse_write_roots(settings.write_roots); }

}  // namespace quarvel::agent
