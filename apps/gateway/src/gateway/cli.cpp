#include "gateway/cli.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "gateway/certificates.hpp"
#include "gateway/server.hpp"
#include "gateway/store.hpp"
#include "quarvel/core/event_line.hpp"
#include "quarvel/platform/durable.hpp"
#include "quarvel/platform/files.hpp"
#include "quarvel/protocol/json.hpp"

#ifndef QUARVEL_GATEWAY_DEFAULT_OAUTH_REDIRECT
#error "QUARVEL_GATEWAY_DEFAULT_OAUTH_REDIRECT must be defined by the build"
#endif

namespace quarvel::gateway {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view usage_text = R"(usage: quarvel-gateway [--db FILE] COMMAND [ARGS]

The database is --db FILE.

Commands:
  init --tls-dir DIR [--host NAME]... [--ca-cert FILE --ca-key FILE]
  serve --tls-dir DIR [--listen ADDR:PORT] [--poll-hold-ms N] [--nonce-ttl-ms N] [--fault RULE]... [--fault-seed N] [--trace FILE] [--quiet]
  token create [--reusable] [--ttl-s N]
  device list
  device approve DEVICE_ID
  device set DEVICE_ID [--security-mode trusted|guarded|locked] [--heartbeat-ms N]
  task submit --device DEVICE_ID --tool TOOL --args JSON [--deadline-ms N]
  task show TASK_ID
  task wait TASK_ID [--timeout S]
  task cancel TASK_ID
  oauth create --device DEVICE_ID [--redirect-url URL] [--ttl-s N]
  stats

Each command takes --help. Exit status: 0 success, 1 failure, 2 usage error, 3 `task wait` timed out.
)";

struct CommandSpec {
    std::string_view name;  // "token create"
    std::string_view usage;
    std::set<std::string, std::less<>> value_options;
    std::set<std::string, std::less<>> flags;
    std::size_t positionals = 0;
};

struct Parsed {
    std::vector<std::string> positionals;
    std::multimap<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> flags;

    std::optional<std::string> value(std::string_view name) const {
        auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::vector<std::string> all(std::string_view name) const {
        std::vector<std::string> out;
        auto [first, last] = values.equal_range(name);
        for (auto it = first; it != last; ++it) out.push_back(it->second);
        return out;
    }
    bool flag(std::string_view name) const { return flags.contains(name); }
};

struct UsageError {
    std::string message;
};

struct Context {
    std::optional<fs::path> db;
    Parsed args;
};

int usage_error(std::string_view command_usage, std::string_view message) {
    err_line("quarvel-gateway: {}", message);
    write_raw(EventStream::Stderr, fmt::format("usage: quarvel-gateway {}\n", command_usage));
    return exit_usage;
}

int failure(std::string_view message) {
    err_line("quarvel-gateway: {}", message);
    return exit_failure;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::uint64_t now_ms() { return system_wall_clock()(); }

Result<Store> open_store(const Context& context) {
    if (!context.db) return fail("no database: pass --db FILE");
    return Store::open(*context.db);
}

void print_json(const Json& value) { write_raw(EventStream::Stdout, value.dump(2) + "\n"); }

// Runs a store operation and prints its JSON answer.
template <class F>
int with_store(const Context& context, F&& operation) {
    auto store = open_store(context);
    if (!store) return failure(store.error());
    return operation(*store);
}

int refused(const Refusal& refusal) { return failure(refusal.message); }

// A number option, or a usage error for a bad one.
Result<std::optional<std::uint64_t>> number_option(const Parsed& args, std::string_view name) {
    auto text = args.value(name);
    if (!text) return std::optional<std::uint64_t>{};
    auto value = parse_u64(*text);
    if (!value) return fail(fmt::format("--{} needs a non-negative whole number, not {}", name, *text));
    return std::optional<std::uint64_t>{*value};
}

// ---- tls files ----

constexpr std::string_view ca_cert_name = "ca.pem";
constexpr std::string_view ca_key_name = "ca.key";
constexpr std::string_view server_cert_name = "server.pem";
constexpr std::string_view server_key_name = "server.key";

Result<std::string> read_text(const fs::path& file) {
    auto text = platform::read_file(file, platform::small_file_limit);
    if (!text) return fail(fmt::format("read {}: {}", file.string(), text.error().message()));
    return std::move(*text);
}

Status write_private(const fs::path& file, std::string_view content) {
    platform::DurableFile spec{file, fs::path(file).concat(".tmp"), "TLS file", platform::CreateMode::Truncate, false,
                               true};
    auto written = platform::write_durable_file(spec, content);
    if (!written) return fail(written.error().message);
    return {};
}

bool valid_host_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return false;
    return true;
}

// ---- commands ----

int cmd_init(const Context& context) {
    const auto& args = context.args;
    fs::path dir = *args.value("tls-dir");
    auto hosts = args.all("host");
    if (hosts.empty()) hosts = {"vavu.quarvel.example", "localhost"};
    for (const auto& host : hosts)
        if (!valid_host_name(host)) return failure(fmt::format("not a host name: {}", host));
    auto ca_cert = args.value("ca-cert");
    auto ca_key = args.value("ca-key");
    if (ca_cert.has_value() != ca_key.has_value()) return failure("--ca-cert and --ca-key go together");

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return failure(fmt::format("create {}: {}", dir.string(), ec.message()));
    if (auto secured = platform::secure_private_directory(dir); !secured)
        return failure(fmt::format("secure {}", dir.string()));

    KeyAndCertificate ca;
    if (ca_cert) {
        auto cert = read_text(*ca_cert);
        auto key = read_text(*ca_key);
        if (!cert) return failure(cert.error());
        if (!key) return failure(key.error());
        ca = {*cert, *key};
    } else {
        auto made = make_ca("Quarvel Reference Gateway CA", 3650);
        if (!made) return failure(made.error());
        ca = *made;
        if (auto w = write_private(dir / ca_key_name, ca.private_key_pem); !w) return failure(w.error());
    }
    if (auto w = write_private(dir / ca_cert_name, ca.certificate_pem); !w) return failure(w.error());
    auto server = make_server_certificate(hosts, ca, 825);
    if (!server) return failure(server.error());
    if (auto w = write_private(dir / server_key_name, server->private_key_pem); !w) return failure(w.error());
    if (auto w = write_private(dir / server_cert_name, server->certificate_pem); !w) return failure(w.error());

    return with_store(context, [&](Store&) {
        write_raw(EventStream::Stdout, fmt::format("database {}\nCA certificate {}\n", context.db->string(),
                                                   (dir / ca_cert_name).string()));
        return exit_ok;
    });
}

Result<std::pair<std::string, unsigned short>> parse_listen(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(fmt::format("--listen needs ADDR:PORT, not {}", text));
    auto port = parse_u64(text.substr(colon + 1));
    if (!port || *port > 65535) return fail(fmt::format("--listen needs ADDR:PORT, not {}", text));
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::pair{host, static_cast<unsigned short>(*port)};
}

int cmd_serve(const Context& context) {
    const auto& args = context.args;
    if (!context.db) return failure("no database: pass --db FILE");
    ServerOptions options;
    fs::path dir = *args.value("tls-dir");
    auto chain = read_text(dir / server_cert_name);
    auto key = read_text(dir / server_key_name);
    if (!chain) return failure(chain.error());
    if (!key) return failure(key.error());
    options.certificate_chain_pem = *chain;
    options.private_key_pem = *key;
    auto listen = parse_listen(args.value("listen").value_or("127.0.0.1:443"));
    if (!listen) return usage_error("serve --help", listen.error());
    options.listen_address = listen->first;
    options.port = listen->second;
    auto hold = number_option(args, "poll-hold-ms");
    auto nonce_ttl = number_option(args, "nonce-ttl-ms");
    auto fault_seed = number_option(args, "fault-seed");
    if (!hold) return usage_error("serve --help", hold.error());
    if (!nonce_ttl) return usage_error("serve --help", nonce_ttl.error());
    if (!fault_seed) return usage_error("serve --help", fault_seed.error());
    if (*hold) options.poll_hold = std::chrono::milliseconds(**hold);
    if (*nonce_ttl) options.limits.nonce_ttl_ms = **nonce_ttl;
    options.fault_seed = *fault_seed;
    for (const auto& spec : args.all("fault")) {
        auto rule = parse_fault_rule(spec);
        if (!rule) return usage_error("serve --help", rule.error());
        options.faults.push_back(*rule);
    }
    if (auto trace = args.value("trace")) options.trace_file = *trace;
    options.log_requests = !args.flag("quiet");

    // The signals are taken by sigwait below; the server thread inherits the blocked mask.
    // SIGINT that was ignored when we started (a background job, `nohup`) stays ignored:
    // a blocked signal would otherwise be queued and taken even though it is ignored.
    sigset_t signals;
    sigemptyset(&signals);
    struct sigaction interrupt {};
    sigaction(SIGINT, nullptr, &interrupt);
    if (interrupt.sa_handler != SIG_IGN) sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto server = Server::start(*context.db, std::move(options));
    if (!server) return failure(server.error());
    out_line("GATEWAY_LISTENING address={} port={}", listen->first, (*server)->port());
    int received = 0;
    sigwait(&signals, &received);
    (*server)->stop();
    out_line("GATEWAY_STOPPED signal={}", received == SIGINT ? "SIGINT" : "SIGTERM");
    return exit_ok;
}

int cmd_token_create(const Context& context) {
    auto ttl = number_option(context.args, "ttl-s");
    if (!ttl) return usage_error("token create --help", ttl.error());
    const std::uint64_t now = now_ms();
    const std::uint64_t expires = *ttl ? now + **ttl * 1000 : 0;
    return with_store(context, [&](Store& store) {
        auto token = store.create_token(context.args.flag("reusable"), expires, now);
        if (!token) return refused(token.error());
        out_line("{}", *token);
        return exit_ok;
    });
}

int cmd_device_list(const Context& context) {
    return with_store(context, [&](Store& store) {
        auto devices = store.list_devices();
        if (!devices) return refused(devices.error());
        print_json(*devices);
        return exit_ok;
    });
}

int cmd_device_approve(const Context& context) {
    return with_store(context, [&](Store& store) {
        const auto& id = context.args.positionals[0];
        auto done = store.approve_device(id, now_ms());
        if (!done) return refused(done.error());
        out_line("approved {}", id);
        return exit_ok;
    });
}

int cmd_device_set(const Context& context) {
    auto heartbeat = number_option(context.args, "heartbeat-ms");
    if (!heartbeat) return usage_error("device set --help", heartbeat.error());
    auto mode = context.args.value("security-mode");
    if (!mode && !*heartbeat) return usage_error("device set --help", "nothing to set");
    return with_store(context, [&](Store& store) {
        const auto& id = context.args.positionals[0];
        auto done = store.set_device(id, mode, *heartbeat);
        if (!done) return refused(done.error());
        out_line("updated {}", id);
        return exit_ok;
    });
}

int cmd_task_submit(const Context& context) {
    const auto& args = context.args;
    auto device = args.value("device");
    auto tool = args.value("tool");
    auto arguments_text = args.value("args");
    if (!device || !tool || !arguments_text) return usage_error("task submit --help", "--device, --tool and --args are required");
    auto arguments = json::parse_strict(*arguments_text);
    if (!arguments) return usage_error("task submit --help", fmt::format("--args is not JSON: {}", arguments.error()));
    auto deadline = number_option(args, "deadline-ms");
    if (!deadline) return usage_error("task submit --help", deadline.error());
    const std::uint64_t now = now_ms();
    NewTask task{*device, *tool, std::move(*arguments), std::nullopt};
    if (*deadline) task.deadline_ms = now + **deadline;
    return with_store(context, [&](Store& store) {
        auto id = store.submit_task(task, now);
        if (!id) return refused(id.error());
        out_line("{}", *id);
        return exit_ok;
    });
}

bool is_final(const Json& task) {
    const auto& state = task.at("state");
    return state == task_state::completed || state == task_state::rejected || state == task_state::cancelled;
}

int cmd_task_show(const Context& context) {
    return with_store(context, [&](Store& store) {
        auto task = store.show_task(context.args.positionals[0]);
        if (!task) return refused(task.error());
        print_json(*task);
        return exit_ok;
    });
}

int cmd_task_wait(const Context& context) {
    auto timeout = number_option(context.args, "timeout");
    if (!timeout) return usage_error("task wait --help", timeout.error());
    const auto limit = std::chrono::seconds(timeout->value_or(30));
    const auto until = std::chrono::steady_clock::now() + limit;
    return with_store(context, [&](Store& store) {
        for (;;) {
            auto task = store.show_task(context.args.positionals[0]);
            if (!task) return refused(task.error());
            if (is_final(*task) || std::chrono::steady_clock::now() >= until) {
                print_json(*task);
                return is_final(*task) ? exit_ok : exit_wait_timeout;
            }
            // A person waits on this; a short pause keeps the answer prompt without busy work.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

int cmd_task_cancel(const Context& context) {
    return with_store(context, [&](Store& store) {
        auto done = store.cancel_task(context.args.positionals[0], now_ms());
        if (!done) return refused(done.error());
        print_json(*done);
        return exit_ok;
    });
}

int cmd_oauth_create(const Context& context) {
    auto device = context.args.value("device");
    if (!device) return usage_error("oauth create --help", "--device is required");
    auto ttl = number_option(context.args, "ttl-s");
    if (!ttl) return usage_error("oauth create --help", ttl.error());
    const std::string redirect = context.args.value("redirect-url").value_or(QUARVEL_GATEWAY_DEFAULT_OAUTH_REDIRECT);
    const std::uint64_t now = now_ms();
    return with_store(context, [&](Store& store) {
        auto id = store.create_oauth_request(*device, redirect, now + ttl->value_or(600) * 1000, now);
        if (!id) return refused(id.error());
        out_line("{}", *id);
        out_line("http://127.0.0.1:28789/oauth/approve?request_id={}", *id);
        return exit_ok;
    });
}

int cmd_stats(const Context& context) {
    return with_store(context, [&](Store& store) {
        auto stats = store.stats();
        if (!stats) return refused(stats.error());
        print_json(*stats);
        return exit_ok;
    });
}

struct Command {
    CommandSpec spec;
    std::function<int(const Context&)> run;
};

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {{"init", "init --tls-dir DIR [--host NAME]... [--ca-cert FILE --ca-key FILE]\n"
                  "  Creates the database and the TLS files in DIR: server.pem (chain) and server.key for the\n"
                  "  host names (default vavu.quarvel.example and localhost), and ca.pem. Without --ca-cert it\n"
                  "  also makes a new CA (ca.key); with it, the given CA signs the server certificate.",
          {"tls-dir", "host", "ca-cert", "ca-key"}, {}, 0},
         cmd_init},
        {{"serve", "serve --tls-dir DIR [--listen ADDR:PORT] [--poll-hold-ms N] [--nonce-ttl-ms N] [--fault RULE]... "
                   "[--fault-seed N] [--trace FILE] [--quiet]\n"
                   "  Serves the device endpoints over HTTPS until SIGINT or SIGTERM (default 127.0.0.1:443,\n"
                   "  hold 1500 ms, nonce lifetime 60000 ms). Prints GATEWAY_LISTENING address=A port=P once\n"
                   "  listening and logs one GATEWAY_REQUEST line per request on standard error.\n"
                   "  RULE is PATH=delay:MS, PATH=drop, PATH=status:CODE, PATH=garbage or PATH=cut, or a hostile\n"
                   "  answer: PATH=interval, mode-case, flood, repeat, reoffer, truncated or cancel-flood (see\n"
                   "  the README); each optionally followed by @CHANCE (0 < CHANCE <= 1) to apply it to that\n"
                   "  share of the requests at random; --fault-seed fixes those draws. Each injected fault logs\n"
                   "  a GATEWAY_FAULT line. --trace appends one JSON line per request to FILE.",
          {"tls-dir", "listen", "poll-hold-ms", "nonce-ttl-ms", "fault", "fault-seed", "trace"}, {"quiet"}, 0},
         cmd_serve},
        {{"token create", "token create [--reusable] [--ttl-s N]\n"
                          "  Prints a new enrollment token (single use unless --reusable; no expiry unless --ttl-s).",
          {"ttl-s"}, {"reusable"}, 0},
         cmd_token_create},
        {{"device list", "device list\n  Prints every device as JSON.", {}, {}, 0}, cmd_device_list},
        {{"device approve", "device approve DEVICE_ID\n  Lets a device that asked to enroll without a token connect.",
          {}, {}, 1},
         cmd_device_approve},
        {{"device set", "device set DEVICE_ID [--security-mode trusted|guarded|locked] [--heartbeat-ms N]\n"
                        "  Takes effect at the device's next connection.",
          {"security-mode", "heartbeat-ms"}, {}, 1},
         cmd_device_set},
        {{"task submit", "task submit --device DEVICE_ID --tool TOOL --args JSON [--deadline-ms N]\n"
                         "  Queues a task and prints its id. --deadline-ms: it must start within N ms from now.",
          {"device", "tool", "args", "deadline-ms"}, {}, 0},
         cmd_task_submit},
        {{"task show", "task show TASK_ID\n  Prints the task, its outcome and its events as JSON.", {}, {}, 1},
         cmd_task_show},
        {{"task wait", "task wait TASK_ID [--timeout S]\n"
                       "  Waits until the task is completed, rejected or cancelled (default 30 s), then prints it.\n"
                       "  Exit status 3 when it is still not final.",
          {"timeout"}, {}, 1},
         cmd_task_wait},
        {{"task cancel", "task cancel TASK_ID\n"
                         "  Cancels a task not yet accepted; an accepted one is listed for its device to cancel.",
          {}, {}, 1},
         cmd_task_cancel},
        {{"oauth create", "oauth create --device DEVICE_ID [--redirect-url URL] [--ttl-s N]\n"
                          "  Prints a pending OAuth request id and the console address that approves it.",
          {"device", "redirect-url", "ttl-s"}, {}, 0},
         cmd_oauth_create},
        {{"stats", "stats\n  Prints task counts per state and device counts as JSON.", {}, {}, 0}, cmd_stats},
    };
    return table;
}

// Parses the arguments after the command words against its spec.
Result<Parsed, UsageError> parse_args(const CommandSpec& spec, std::span<const std::string> args) {
    Parsed parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.starts_with("--")) {
            std::string name = arg.substr(2);
            if (spec.flags.contains(name)) {
                parsed.flags.insert(name);
            } else if (spec.value_options.contains(name)) {
                if (i + 1 >= args.size()) return fail(UsageError{fmt::format("{} needs a value", arg)});
                parsed.values.emplace(name, args[++i]);
            } else {
                return fail(UsageError{fmt::format("unknown option {}", arg)});
            }
        } else {
            parsed.positionals.push_back(arg);
        }
    }
    if (parsed.positionals.size() != spec.positionals)
        return fail(UsageError{fmt::format("expected {} argument(s), got {}", spec.positionals, parsed.positionals.size())});
    return parsed;
}

}  // namespace

int run_command_line(const std::vector<std::string>& all) {
    std::span<const std::string> args(all);
    Context context;
    if (!args.empty() && args[0] == "--db") {
        if (args.size() < 2) return usage_error("--db FILE COMMAND ...", "--db needs a value");
        context.db = fs::path(args[1]);
        args = args.subspan(2);
    }
    if (args.empty() || args[0] == "--help" || args[0] == "help") {
        write_raw(args.empty() ? EventStream::Stderr : EventStream::Stdout, usage_text);
        return args.empty() ? exit_usage : exit_ok;
    }
    for (const auto& command : commands()) {
        // A command is one or two words.
        const std::string_view name = command.spec.name;
        const auto space = name.find(' ');
        const std::size_t words = space == std::string_view::npos ? 1 : 2;
        if (args.size() < words) continue;
        if (args[0] != name.substr(0, space)) continue;
        if (words == 2 && args[1] != name.substr(space + 1)) continue;
        auto rest = args.subspan(words);
        if (!rest.empty() && rest[0] == "--help") {
            write_raw(EventStream::Stdout, fmt::format("usage: quarvel-gateway {}\n", command.spec.usage));
            return exit_ok;
        }
        auto parsed = parse_args(command.spec, rest);
        if (!parsed) return usage_error(command.spec.usage.substr(0, command.spec.usage.find('\n')), parsed.error().message);
        if (command.spec.value_options.contains("tls-dir") && !parsed->value("tls-dir"))
            return usage_error(command.spec.usage.substr(0, command.spec.usage.find('\n')), "--tls-dir is required");
        context.args = std::move(*parsed);
        return command.run(context);
    }
    err_line("quarvel-gateway: unknown command: {}", args[0]);
    write_raw(EventStream::Stderr, usage_text);
    return exit_usage;
}

}  // namespace quarvel::gateway
