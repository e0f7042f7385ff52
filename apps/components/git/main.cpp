// The "git" component: status, diff, stage, commit and push in one repository, the `project`,
// through the git program itself: no shell, "--" before paths, no terminal prompts, ssh in
// batch mode.
//
//   status {project}                          -> {branch, upstream?, ahead?, behind?, entries: [...]}
//   diff   {project, staged?, paths?}         -> {diff, truncated}
//   stage  {project, paths}                   -> {staged: paths}
//   commit {project, message}                 -> {commit}
//   push   {project, remote?, branch?}        -> {pushed, output}
//
// Repository hooks never run: a repository is data the agent was asked to work on, and its
// hooks are programs nobody authorized, so every git call gets core.hooksPath=/dev/null.
// Failures are errors with git's own message: "git_failed" (or "nothing_to_commit"),
// "not_found" for a missing project, "invalid_arguments" for bad arguments.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quarvel/component_sdk/component.hpp"
#include "quarvel/core/utf8.hpp"
#include "quarvel/platform/io.hpp"

namespace {

namespace fs = std::filesystem;
namespace sdk = quarvel::component_sdk;
namespace platform = quarvel::platform;
using quarvel::fail;
using quarvel::json::Json;

constexpr std::size_t output_cap = std::size_t{4} << 20;

struct GitRun {
    int exit_code = -1;
    std::string out;
    std::string err;
    bool truncated = false;
};

sdk::ActionError action_error(std::string code, std::string message) {
    return sdk::ActionError{std::move(code), std::move(message), false};
}

// Runs git in `project` with `args`; standard input is empty, both outputs are collected.
GitRun run_git(const fs::path& project, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"git", "-C", project.string(), "-c", "core.hooksPath=/dev/null"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("create pipe: ") + std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
        ::setenv("GIT_SSH_COMMAND", "ssh -o BatchMode=yes", 1);
        ::setenv("LC_ALL", "C", 1);
        ::execvp("git", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    GitRun run;
    platform::FileDescriptor streams[2] = {platform::FileDescriptor(out[0]), platform::FileDescriptor(err[0])};
    std::string* sinks[2] = {&run.out, &run.err};
    while (streams[0].valid() || streams[1].valid()) {
        pollfd polled[2] = {{streams[0].get(), POLLIN, 0}, {streams[1].get(), POLLIN, 0}};
        if (::poll(polled, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (!streams[i].valid() || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const auto n = ::read(streams[i].get(), buffer, sizeof buffer);
            if (n <= 0) {
                streams[i].reset();
                continue;
            }
            const auto room = output_cap - sinks[i]->size();
            sinks[i]->append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            if (static_cast<std::size_t>(n) > room) run.truncated = true;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return quarvel::utf8::lossy(text);
}

fs::path project_of(const sdk::Arguments& args) {
    fs::path project = args.required_string("project");
    if (!project.is_absolute()) throw sdk::ArgumentError("project: expected an absolute path");
    return project;
}

// The project exists and git ran there successfully; otherwise the error to answer with.
std::optional<sdk::ActionError> failed(const fs::path& project, const GitRun& run) {
    std::error_code ec;
    if (!fs::is_directory(project, ec)) return action_error("not_found", "no directory " + project.string());
    if (run.exit_code == 127 && run.err.empty()) return action_error("git_failed", "the git program could not be started");
    if (run.exit_code != 0) return action_error("git_failed", trimmed(run.err.empty() ? run.out : run.err));
    return std::nullopt;
}

void require_paths(const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        if (path.empty()) throw sdk::ArgumentError("paths: an empty path");
}

// Fields of porcelain v2 separated by NUL: see git-status(1).
Json parse_status(const std::string& text) {
    Json result{{"branch", nullptr}, {"entries", Json::array()}};
    std::vector<std::string> records;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        records.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    auto field = [](const std::string& record, int index) {
        std::size_t at = 0;
        for (int i = 0; i < index; ++i) at = record.find(' ', at) + 1;
        return record.substr(at, record.find(' ', at) - at);
    };
    auto rest_after = [](const std::string& record, int fields) {
        std::size_t at = 0;
        for (int i = 0; i < fields; ++i) at = record.find(' ', at) + 1;
        return record.substr(at);
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        if (r.rfind("# branch.head ", 0) == 0) {
            result["branch"] = quarvel::utf8::lossy(r.substr(14));
        } else if (r.rfind("# branch.upstream ", 0) == 0) {
            result["upstream"] = quarvel::utf8::lossy(r.substr(18));
        } else if (r.rfind("# branch.ab ", 0) == 0) {
            result["ahead"] = std::stoull(field(r, 2).substr(1));
            result["behind"] = std::stoull(field(r, 3).substr(1));
        } else if (r.size() > 2 && (r[0] == '1' || r[0] == '2' || r[0] == 'u')) {
            const auto xy = field(r, 1);
            const int path_field = r[0] == '1' ? 8 : r[0] == '2' ? 9 : 10;
            Json entry{{"path", quarvel::utf8::lossy(rest_after(r, path_field))},
                       {"index", std::string(1, xy[0])},
                       {"worktree", std::string(1, xy[1])},
                       {"kind", r[0] == '1' ? "changed" : r[0] == '2' ? "renamed" : "unmerged"}};
            if (r[0] == '2' && i + 1 < records.size()) entry["orig_path"] = quarvel::utf8::lossy(records[++i]);
            result["entries"].push_back(std::move(entry));
        } else if (r.size() > 2 && (r[0] == '?' || r[0] == '!')) {
            result["entries"].push_back(
                {{"path", quarvel::utf8::lossy(r.substr(2))}, {"kind", r[0] == '?' ? "untracked" : "ignored"}});
        }
    }
    return result;
}

sdk::ActionResult status(const sdk::Arguments& args) {
    args.allow_only({"project"});
    const auto project = project_of(args);
    auto run = run_git(project, {"status", "--porcelain=v2", "--branch", "-z"});
    if (auto error = failed(project, run)) return fail(std::move(*error));
    return parse_status(run.out);
}

sdk::ActionResult diff(const sdk::Arguments& args) {
    args.allow_only({"project", "staged", "paths"});
    const auto project = project_of(args);
    const auto paths = args.optional_string_list("paths").value_or(std::vector<std::string>{});
    require_paths(paths);
    std::vector<std::string> command = {"diff", "--no-color", "--no-ext-diff"};
    if (args.optional_bool("staged").value_or(false)) command.push_back("--cached");
    command.push_back("--");
    command.insert(command.end(), paths.begin(), paths.end());
    auto run = run_git(project, command);
    if (auto error = failed(project, run)) return fail(std::move(*error));
    return Json{{"diff", quarvel::utf8::lossy(run.out)}, {"truncated", run.truncated}};
}

sdk::ActionResult stage(const sdk::Arguments& args) {
    args.allow_only({"project", "paths"});
    const auto project = project_of(args);
    const auto paths = args.optional_string_list("paths");
    if (!paths || paths->empty()) throw sdk::ArgumentError("paths: expected at least one path");
    require_paths(*paths);
    std::vector<std::string> command = {"add", "--"};
    command.insert(command.end(), paths->begin(), paths->end());
    auto run = run_git(project, command);
    if (auto error = failed(project, run)) return fail(std::move(*error));
    return Json{{"staged", *paths}};
}

sdk::ActionResult commit(const sdk::Arguments& args) {
    args.allow_only({"project", "message"});
    const auto project = project_of(args);
    const auto message = args.required_string("message");
    if (message.empty()) throw sdk::ArgumentError("message: expected a non-empty message");
    // The message goes as one argument; no shell ever sees it.
    auto run = run_git(project, {"commit", "--no-verify", "-m", message});
    if (run.exit_code == 1 && run.out.find("nothing to commit") != std::string::npos)
        return fail(action_error("nothing_to_commit", trimmed(run.out)));
    if (auto error = failed(project, run)) return fail(std::move(*error));
    auto head = run_git(project, {"rev-parse", "HEAD"});
    if (auto error = failed(project, head)) return fail(std::move(*error));
    return Json{{"commit", trimmed(head.out)}};
}

sdk::ActionResult push(const sdk::Arguments& args) {
    args.allow_only({"project", "remote", "branch"});
    const auto project = project_of(args);
    const auto remote = args.optional_string("remote");
    const auto branch = args.optional_string("branch");
    if (branch && !remote) throw sdk::ArgumentError("branch: needs remote");
    for (const auto* value : {&remote, &branch})
        if (*value && (value->value().empty() || value->value()[0] == '-'))
            throw sdk::ArgumentError("remote: must not be empty or start with '-'");
    std::vector<std::string> command = {"push", "--no-verify", "--porcelain"};
    if (remote) command.push_back(*remote);
    if (branch) command.push_back(*branch);
    auto run = run_git(project, command);
    if (auto error = failed(project, run)) return fail(std::move(*error));
    return Json{{"pushed", true}, {"output", trimmed(run.out)}};
}

}  // namespace

int main() {
    sdk::Component component;
    component.on("status", status).on("diff", diff).on("stage", stage).on("commit", commit).on("push", push);
    return component.run();
}
