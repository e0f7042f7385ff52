// quarvel-agent: builds the async runtime and dispatches one command on it.
#include <algorithm>
#include <csignal>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/command_line.hpp"
#include "components/manifest_command.hpp"
#include "config/isolation.hpp"
#include "config/journal_stream.hpp"
#include "config/settings.hpp"
#include "enrollment/enrollment.hpp"
#include "quarvel/build_info/build_info.hpp"
#include "quarvel/core/event_line.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"
#include "run/run_agent.hpp"
#include "tools/tool_table.hpp"

namespace asio = boost::asio;
using namespace quarvel;
using namespace quarvel::agent;

namespace {

// Never destroyed. A drain that loses its session returns with tasks still running on the
// blocking pool, and their completions still reach this runtime while the process exits:
// destroying it under them would be a use after free. Held here, not on main's stack, so that
// leak checks at exit still see it.
asio::io_context* runtime = nullptr;

asio::awaitable<Status> dispatch(Command command, Settings settings) {
    if (std::holds_alternative<VersionCommand>(command)) {
        out_line("{}", build_info::version_line(build_info::agent_component_name));
        co_return Status{};
    }
    if (std::holds_alternative<CapabilitiesCommand>(command)) {
        auto table = capabilities_json();
        if (!table) co_return fail(std::move(table).error());
        out_line("{}", *table);
        co_return Status{};
    }
    if (auto* manifest = std::get_if<ComponentManifestCommand>(&command))
        co_return run_component_manifest_command(manifest->manifest_path);
    if (auto* enroll_command = std::get_if<EnrollCommand>(&command)) {
        // Isolation first: a refused configuration must not touch the state directory.
        if (auto isolated = ensure_vavu_agent_isolation(enroll_command->gateway_url, settings); !isolated)
            co_return isolated;
        co_return co_await enroll(settings, enroll_command->gateway_url, enroll_command->token);
    }
    const auto& run_command = std::get<RunCommand>(command);
    if (auto isolated = ensure_vavu_agent_isolation(run_command.gateway_url, settings); !isolated)
        co_return isolated;
    // Named before the await: g++ 12 copies a temporary argument of an awaited call bytewise.
    RunRequest request{run_command.gateway_url, run_command.token, run_command.once};
    RunEnvironment environment;
    environment.settings = std::move(settings);
    co_return co_await run_agent(std::move(request), std::move(environment));
}

// A failure is its message plus a line feed on stderr, written as given (an error in the journal).
int report_failure(const std::string& message) {
    std::string line = message;
    line.push_back('\n');
    write_raw(EventStream::Stderr, line, JournalPriority::Error);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed stdout, stderr or peer pipe must show up as a failed write, not end the agent.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    auto parsed = parse_command_line(args);
    if (!parsed) {
        if (parsed.error().show_usage) write_raw(EventStream::Stderr, usage_text);
        return report_failure(parsed.error().message);
    }

    // The environment is read here, once; everything below gets what it needs from this.
    Settings settings = Settings::from_environment();
    use_journal_priorities(is_journal_stream(settings.journal_stream, STDOUT_FILENO),
                           is_journal_stream(settings.journal_stream, STDERR_FILENO));

    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    try {
        runtime = new asio::io_context(static_cast<int>(threads));
    } catch (const std::exception&) {
        abort_with("Failed building the Runtime");
    }

    Status outcome;
    auto finished = [&](std::exception_ptr error, Status status) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                status = fail(std::string(e.what()));
            } catch (...) {
                status = fail("unexpected failure");
            }
        }
        outcome = std::move(status);
        // The command is done: anything still running on the runtime ends with it.
        runtime->stop();
    };
    // One strand for the command: the run loop races timers, channels and requests against
    // each other, and a race's cancellation must not run beside the loser on another thread.
    asio::co_spawn(asio::make_strand(*runtime), dispatch(std::move(*parsed), std::move(settings)), finished);

    std::vector<std::thread> workers;
    try {
        for (unsigned i = 1; i < threads; ++i) workers.emplace_back([] { runtime->run(); });
    } catch (const std::system_error&) {
        abort_with("Failed building the Runtime");
    }
    runtime->run();
    for (auto& worker : workers) worker.join();

    if (!outcome) return report_failure(outcome.error());
    return 0;
}
