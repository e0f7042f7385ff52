// ApprovalId: the id of one pending local approval, made by the agent kernel and echoed back
// by the approvals page.
#pragma once

#include <string>

#include "quarvel/core/identifiers.hpp"

namespace quarvel {

enum class ApprovalIdError { Empty, TooLong, ControlCharacter };

// The variant name, which is all this error type shows.
std::string debug(ApprovalIdError error);

struct ApprovalIdTag {
    using Error = ApprovalIdError;
    static constexpr std::size_t limit = 256;
    static Result<void, ApprovalIdError> validate(std::string_view text);
};

using ApprovalId = ValidatedText<ApprovalIdTag>;

}  // namespace quarvel
