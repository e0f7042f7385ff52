// The local approvals page: in the guarded mode, the person at the device sees the actions
// that wait for a decision and allows or denies each; claiming finds the decision in the
// broker when the Gateway offers the task again.
#pragma once

#include <string>
#include <string_view>

#include "console/console_state.hpp"
#include "console/page_security.hpp"

namespace quarvel::agent {

// True while the session store holds a session whose security mode, read as the run loop reads
// it (any letter case), is the guarded one.
bool local_approvals_enabled(const LocalOAuthState& state);

// Equal lengths and equal bytes, every byte looked at whatever is found.
bool constant_time_equal(std::string_view a, std::string_view b);

// GET /approvals.
ConsoleResponse local_approvals_page(const LocalOAuthState& state, const ConsoleRequest& request);

// POST /approvals/resolve with the form's `approval_id`, `task_id` (the task the form was shown
// for), `decision` and `csrf`.
ConsoleResponse local_approval_resolve(const LocalOAuthState& state, const ConsoleRequest& request,
                                       const std::string& approval_id, const std::string& task_id,
                                       const std::string& decision, const std::string& csrf);

}  // namespace quarvel::agent
