#include "authorization/approval_decision.hpp"

namespace quarvel::agent {

std::string_view approval_decision_text(ApprovalDecision decision) {
    switch (decision) {
        case ApprovalDecision::AllowOnce: return "allow_once";
        case ApprovalDecision::AllowScope: return "allow_scope";
        case ApprovalDecision::Deny: return "deny";
    }
    return "deny";
}

std::optional<ApprovalDecision> parse_approval_decision(std::string_view text) {
    if (text == "allow_once") return ApprovalDecision::AllowOnce;
    if (text == "allow_scope") return ApprovalDecision::AllowScope;
    if (text == "deny") return ApprovalDecision::Deny;
    return std::nullopt;
}

}  // namespace quarvel::agent
