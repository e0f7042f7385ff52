// Reading the command an exec or a start runs (see the header).
#include "command_arguments.hpp"

#include <filesystem>

namespace sdk = quarvel::component_sdk;

std::vector<std::string> CommandArguments::words() const {
    return argv ? *argv : std::vector<std::string>{"/bin/sh", "-c", *command};
}

CommandArguments read_command_arguments(const sdk::Arguments& args) {
    CommandArguments read{args.optional_string("command"), args.optional_string_list("argv"), std::nullopt};
    if (read.command.has_value() == read.argv.has_value())
        throw sdk::ArgumentError("command: give exactly one of command and argv");
    if (read.argv && read.argv->empty()) throw sdk::ArgumentError("argv: expected at least the program");
    read.cwd = args.optional_string("cwd");
    if (read.cwd && !std::filesystem::path(*read.cwd).is_absolute())
        throw sdk::ArgumentError("cwd: expected an absolute path");
    return read;
}
