#include "cli/command_line.hpp"

namespace quarvel::agent {
namespace {

CommandLineError usage_error() { return CommandLineError{true, "invalid command"}; }

Result<Command, CommandLineError> parse_run(const std::vector<std::string>& args) {
    RunCommand run{args[2], std::nullopt, false};
    for (std::size_t i = 3; i < args.size(); ++i) {
        if (args[i] == "--once") {
            run.once = true;
        } else if (args[i] == "--token") {
            if (i + 1 == args.size()) return fail(CommandLineError{false, "--token requires a value"});
            run.token = args[++i];  // taken whatever it is, even a flag
        } else {
            return fail(CommandLineError{false, "invalid run arguments"});
        }
    }
    return Command{std::move(run)};
}

}  // namespace

Result<Command, CommandLineError> parse_command_line(const std::vector<std::string>& args) {
    if (args.size() == 1) {
        if (args[0] == "--version" || args[0] == "version") return Command{VersionCommand{}};
        if (args[0] == "capabilities") return Command{CapabilitiesCommand{}};
        return fail(usage_error());
    }
    if (args.size() == 2) {
        if (args[0] == "component-manifest") return Command{ComponentManifestCommand{args[1]}};
        return fail(usage_error());
    }
    if (args.size() == 5 && args[0] == "enroll" && args[1] == "--gateway" && args[3] == "--token")
        return Command{EnrollCommand{args[2], args[4]}};
    if (args.size() >= 3 && args[0] == "run" && args[1] == "--gateway") return parse_run(args);
    return fail(usage_error());
}

}  // namespace quarvel::agent
