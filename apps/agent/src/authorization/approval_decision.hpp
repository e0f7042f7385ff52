// A local user's decision on an open approval.
#pragma once

#include <optional>
#include <string_view>

namespace quarvel::agent {

enum class ApprovalDecision { AllowOnce, AllowScope, Deny };

// "allow_once", "allow_scope", "deny"
std::string_view approval_decision_text(ApprovalDecision decision);
// The inverse of approval_decision_text; any other text gives nothing.
std::optional<ApprovalDecision> parse_approval_decision(std::string_view text);

}  // namespace quarvel::agent
