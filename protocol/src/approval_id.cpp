#include "quarvel/protocol/approval_id.hpp"

namespace quarvel {

std::string debug(ApprovalIdError error) {
    switch (error) {
        case ApprovalIdError::Empty: return "Empty";
        case ApprovalIdError::TooLong: return "TooLong";
        case ApprovalIdError::ControlCharacter: return "ControlCharacter";
    }
    return {};
}

Result<void, ApprovalIdError> ApprovalIdTag::validate(std::string_view text) {
    auto checked = validate_text(text, limit);
    if (checked) return {};
    switch (checked.error().kind()) {
        case IdentifierError::Kind::Empty: return fail(ApprovalIdError::Empty);
        case IdentifierError::Kind::TooLong: return fail(ApprovalIdError::TooLong);
        case IdentifierError::Kind::ControlCharacter: return fail(ApprovalIdError::ControlCharacter);
    }
    return {};
}

}  // namespace quarvel
