// quarvel-gateway: the local reference Gateway and its operator commands.
#include <string>
#include <vector>

#include "gateway/cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return quarvel::gateway::run_command_line(args);
}
