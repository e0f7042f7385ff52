// How the approvals page shows the action a person is asked to allow: the tool and its
// arguments as the task would run them, each value cut to a readable length with a visible
// mark. The arguments may hold secrets: they go to the page only, never to an event line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "admission/local_approval_broker.hpp"

namespace quarvel::agent {

// How much of one value is shown before the cut mark.
struct HeldActionLimits {
    std::size_t max_chars = 200;  // characters (scalars), not bytes
    std::size_t max_lines = 5;
    std::size_t max_arguments = 24;  // rows beyond are summed up in one
    std::size_t max_name_chars = 40;  // an argument's name, where it stands as the term
};

inline constexpr std::string_view cut_mark = "…";

// `text` for display: control characters other than line feed and tab, and the characters
// that reorder text on screen, written as visible escapes (\x1b, \u202e); then cut after
// `max_lines` lines or `max_chars` characters, whichever comes first, with the cut mark
// appended. Not yet HTML-escaped.
std::string shown_value(std::string_view text, const HeldActionLimits& limits = {});

// The definition-list rows (<dt>…</dt><dd>…</dd>) for the action: the tool, then each
// argument (command, working directory and path first), a written content's size before its
// first lines. Every text is escaped.
std::string held_action_rows(const HeldAction& action, const HeldActionLimits& limits = {});

}  // namespace quarvel::agent
