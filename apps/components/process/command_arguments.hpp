// The command an exec or a background start runs, read from the call's arguments the same way
// for both: exactly one of `command` (run by /bin/sh -c) and `argv`, and an optional absolute
// working directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quarvel/component_sdk/arguments.hpp"

struct CommandArguments {
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> argv;
    std::optional<std::string> cwd;

    // The words to execute: argv as given, or the shell running `command`.
    std::vector<std::string> words() const;
};

// Throws ArgumentError for neither or both of command and argv, an empty argv or a relative cwd.
// Whether cwd exists is left to the caller, which answers that in its own way.
CommandArguments read_command_arguments(const quarvel::component_sdk::Arguments& args);
