// The capability policy: which principal may use which capability on this device, built
// from the security mode and the configured write roots, plus the scopes a local user allowed
// for good. Also reads the write roots, which both the policy and the write fence depend on.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "config/security_mode.hpp"
#include "config/settings.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::agent {

// The numeric values are shared with SecurityMode: an acting capability gets the mode whose
// value equals the security mode's.
enum class CapabilityMode : std::uint8_t { Allow = 0, RequireApproval = 1, Deny = 2 };

// "Allow", "RequireApproval", "Deny"
std::string_view capability_mode_name(CapabilityMode mode);
// "Trusted", "Guarded", "Locked": the form used in event lines.
std::string_view security_mode_display_name(SecurityMode mode);
// The capability mode with the security mode's numeric value.
CapabilityMode acting_capability_mode(SecurityMode mode);

// Who asks for a capability: the agent's own tool runner, or an installed component by id.
// Orders the agent first, then components by id bytewise.
class AuthorizationPrincipal {
public:
    static AuthorizationPrincipal agent() { return AuthorizationPrincipal(std::nullopt); }
    static AuthorizationPrincipal component(std::string id) { return AuthorizationPrincipal(std::move(id)); }

    bool is_agent() const { return !component_.has_value(); }
    // The component id; empty for the agent.
    std::string_view component_id() const { return component_ ? std::string_view(*component_) : std::string_view(); }
    // "agent-tool" or "component:{id}", as approval reasons name the requester.
    std::string label() const;

    friend bool operator==(const AuthorizationPrincipal&, const AuthorizationPrincipal&) = default;
    friend std::strong_ordering operator<=>(const AuthorizationPrincipal& a, const AuthorizationPrincipal& b);

private:
    explicit AuthorizationPrincipal(std::optional<std::string> component) : component_(std::move(component)) {}
    std::optional<std::string> component_;
};

struct GrantedScope {
    AuthorizationPrincipal principal;
    Capability capability;
    std::string scope;

    friend bool operator==(const GrantedScope&, const GrantedScope&) = default;
    friend std::strong_ordering operator<=>(const GrantedScope& a, const GrantedScope& b) {
        if (auto c = a.principal <=> b.principal; c != 0) return c;
        if (auto c = a.capability <=> b.capability; c != 0) return c;
        int s = a.scope.compare(b.scope);
        return s < 0 ? std::strong_ordering::less : (s > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }
};

class CapabilityPolicy {
public:
    using Key = std::pair<AuthorizationPrincipal, Capability>;

    // Mode of the agent principal for a capability, replacing any earlier one.
    void set_mode(Capability capability, CapabilityMode mode);
    // Mode of a component principal for a capability, replacing any earlier one.
    void set_mode_for(std::string component_id, Capability capability, CapabilityMode mode);

    // A granted scope allows; otherwise the stored mode; otherwise Deny.
    CapabilityMode mode_for_principal(const AuthorizationPrincipal& principal, const Capability& capability,
                                      const std::optional<std::string>& scope) const;

    // Records a scope the local user allowed permanently (until the policy is rebuilt).
    void grant_scope(AuthorizationPrincipal principal, Capability capability, std::string scope);

    const std::map<Key, CapabilityMode>& modes() const { return modes_; }
    const std::set<GrantedScope>& granted_scopes() const { return granted_scopes_; }

private:
    std::map<Key, CapabilityMode> modes_;
    std::set<GrantedScope> granted_scopes_;
};

// Canonical absolute directories, without duplicates, in the order first configured.
using WriteRoots = std::vector<std::filesystem::path>;

CapabilityPolicy build_capability_policy(SecurityMode mode, const WriteRoots& write_roots);

// QUARVEL_VAVU_WRITE_ROOTS as a ":"-separated list of absolute directories, canonicalized;
// unset, not UTF-8 or empty gives none.
Result<WriteRoots> configured_write_roots(const Settings& settings);
// The same rules applied to a given setting value.
Result<WriteRoots> parse_write_roots(const std::optional<std::string>& setting);

}  // namespace quarvel::agent
