// The "process" component as the semantic soak installs it: a front for the bundled program,
// which it finds beside itself as "process-real". It reads the request line and then
//   - "cancel": with the chance written in "hang-on-cancel" (a decimal number, 0 when the file
//     is missing) it never answers and ignores every signal it can, as a component that hangs
//     would; otherwise, and for every other action, the bundled program serves the request;
//   - "nested" {soak, depth, leaves}: answers {soak, depth, leaves, nested}, where `nested` is
//     `depth` arrays inside one another around `leaves` zeros: a result that is small on the wire
//     and grows many times over when written with indentation.
// The manifest the soak writes routes "process.nested" to "nested" beside the bundled actions.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "quarvel/component_api/records.hpp"
#include "quarvel/component_sdk/component.hpp"

namespace {

namespace api = quarvel::component_api;
namespace sdk = quarvel::component_sdk;
using quarvel::json::Json;

constexpr std::uint64_t max_depth = 100;        // inside the agent's reader limit with room to spare
constexpr std::uint64_t max_leaves = 4'000'000;  // about 8 MB on the wire

// The request line from standard input, read one byte at a time so that nothing after it is
// taken from the bundled program.
std::string read_request_line() {
    std::string line;
    char c = 0;
    while (line.size() <= sdk::max_request_line) {
        const auto n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

std::string action_of(const std::string& line) {
    auto parsed = quarvel::json::parse_strict(line);
    if (!parsed) return {};
    auto request = api::RequestEnvelope::from_json(*parsed);
    if (!request) return {};
    const auto* execute = request->payload.as_execute();
    return execute ? execute->action : std::string();
}

std::string program_dir() {
    char path[4096];
    const auto n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/'));
}

bool hang_drawn(const std::string& dir) {
    std::ifstream in(dir + "/hang-on-cancel");
    double chance = 0;
    if (!(in >> chance) || chance <= 0) return false;
    std::random_device device;
    return std::bernoulli_distribution(chance > 1 ? 1.0 : chance)(device);
}

[[noreturn]] void hang() {
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2}) ::signal(signal, SIG_IGN);
    for (;;) ::pause();
}

// Standard input becomes a memory file holding the line read, and the bundled program runs in
// this process, so the agent's limits and signals reach it unchanged.
[[noreturn]] void serve_with_bundled(const std::string& dir, const std::string& line, char** argv) {
    const int memory = ::memfd_create("request", 0);
    const std::string text = line + "\n";
    if (memory < 0 || ::write(memory, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::lseek(memory, 0, SEEK_SET) != 0 || ::dup2(memory, STDIN_FILENO) < 0) {
        std::perror("soak process front: hand the request on");
        std::_Exit(1);
    }
    ::close(memory);
    const std::string program = dir + "/process-real";
    ::execv(program.c_str(), argv);
    std::perror("soak process front: start the bundled program");
    std::_Exit(1);
}

sdk::ActionResult nested(const sdk::Arguments& args) {
    args.allow_only({"soak", "depth", "leaves"});
    const auto depth = args.optional_u64("depth").value_or(1);
    const auto leaves = args.optional_u64("leaves").value_or(0);
    if (depth < 1 || depth > max_depth || leaves > max_leaves)
        return quarvel::fail(sdk::ActionError{"invalid_arguments", "depth 1 to 100, leaves at most 4000000", false});
    Json value = Json::array();
    value.get_ref<Json::array_t&>().assign(leaves, 0);
    for (std::uint64_t level = 1; level < depth; ++level) {
        Json outer = Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return Json{{"soak", args.optional_u64("soak").value_or(0)}, {"depth", depth}, {"leaves", leaves},
                {"nested", std::move(value)}};
}

}  // namespace

int main(int, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string line = read_request_line();
    const std::string action = action_of(line);
    const std::string dir = program_dir();
    if (action == "nested") {
        sdk::Component component;
        component.on("nested", nested);
        std::istringstream in(line + "\n");
        return component.serve(in, std::cout);
    }
    if (action == "cancel" && hang_drawn(dir)) hang();
    serve_with_bundled(dir, line, argv);
}
