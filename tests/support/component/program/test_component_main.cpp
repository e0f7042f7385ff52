// A component program for tests. It reads "behaviour.json" from its working directory (the
// component directory) and then acts as told; without the file it answers every request
// with "executed". Behaviour fields, all optional:
//   "stderr": text         written to standard error at start
//   "grandchildren": n     start n processes that stay in the process group and sleep;
//   "pid_file": path       their pids are appended there, one per line, before any reading
//   "exit_before_read": c  exit with status c at once
//   "close_stdin": true    close standard input, say "stdin closed" on stderr, and wait
//   "never_read": true     never read standard input; wait
//   "request_file": path   the received request line is written there
//   "delay_ms": n          sleep before answering
//   "respond": what to do with the request:
//     "executed" (default)  result = "result" if given, else {"action","arguments","cwd","env"}
//                           where "env" holds the variables listed in "env"
//     "error"               the "error" object ({code, message, retryable})
//     "health"              state = "state" (default "healthy")
//     "wrong_id"            executed, with "-other" appended to the request id
//     "garbage"             a line that is not JSON
//     "invalid_utf8"        a line holding a byte that is not UTF-8
//     "raw"                 the text "raw" with every "{request_id}" replaced, plus a line feed
//     "close_stdout"        close standard output and keep running
//     "exit"                exit with "exit_code" (default 0) without answering
//     "hang"                never answer
//     "endless_line"        write bytes without end and never a line feed
//   "by_action": {name: behaviour}  fields that replace the above for requests of that action
//   "wait_for_file": path  before answering, wait until it exists ("{task_key}" in it is the
//                          request's "task_key" argument, else its "_task_key")
//   "touch_file": path     before answering, create it (same placeholder)
//   "probe_fd": n          the default "executed" result also holds "probe_fd_open": whether
//                          descriptor n is open in this process
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "quarvel/component_api/records.hpp"

namespace api = quarvel::component_api;
using Json = nlohmann::json;

namespace {

[[noreturn]] void sleep_forever() {
    while (true) pause();
}

void write_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

Json read_behaviour() {
    std::ifstream in("behaviour.json");
    if (!in) return Json::object();
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string response_line(std::string request_id, api::ComponentResponse payload) {
    api::ResponseEnvelope envelope{api::ComponentApiVersion::current(), std::move(request_id), std::move(payload)};
    return envelope.to_json().dump() + "\n";
}

}  // namespace

int main() {
    Json behaviour = read_behaviour();
    if (behaviour.contains("stderr")) {
        std::string text = behaviour["stderr"].get<std::string>();
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    if (behaviour.contains("grandchildren")) {
        int count = behaviour["grandchildren"].get<int>();
        std::ofstream pids(behaviour["pid_file"].get<std::string>(), std::ios::app);
        for (int i = 0; i < count; ++i) {
            pid_t pid = fork();
            if (pid == 0) sleep_forever();
            pids << pid << "\n";
        }
    }
    if (behaviour.contains("exit_before_read")) std::_Exit(behaviour["exit_before_read"].get<int>());
    if (behaviour.value("close_stdin", false)) {
        close(STDIN_FILENO);
        std::fputs("stdin closed\n", stderr);
        std::fflush(stderr);
        sleep_forever();
    }

    if (behaviour.value("never_read", false)) sleep_forever();

    std::string line;
    if (!std::getline(std::cin, line)) return 0;
    auto request = api::RequestEnvelope::from_json(Json::parse(line));
    if (!request) {
        std::cerr << "test component: bad request: " << request.error() << "\n";
        return 2;
    }
    if (const auto* execute = request->payload.as_execute()) {
        auto by_action = behaviour.value("by_action", Json::object());
        if (by_action.contains(execute->action))
            for (const auto& [key, value] : by_action[execute->action].items()) behaviour[key] = value;
        const auto& arguments = execute->arguments;
        std::string task_key;
        for (const char* name : {"task_key", "_task_key"})
            if (task_key.empty() && arguments.is_object() && arguments.contains(name) && arguments[name].is_string())
                task_key = arguments[name].get<std::string>();
        if (behaviour.contains("touch_file"))
            std::ofstream(replace_all(behaviour["touch_file"].get<std::string>(), "{task_key}", task_key)) << "";
        if (behaviour.contains("wait_for_file")) {
            const auto path = replace_all(behaviour["wait_for_file"].get<std::string>(), "{task_key}", task_key);
            while (!std::ifstream(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (behaviour.contains("request_file")) std::ofstream(behaviour["request_file"].get<std::string>()) << line << "\n";
    if (behaviour.contains("delay_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(behaviour["delay_ms"].get<int>()));

    std::string respond = behaviour.value("respond", "executed");
    const std::string& id = request->request_id;
    if (respond == "executed" || respond == "wrong_id") {
        Json result;
        if (behaviour.contains("result")) {
            result = behaviour["result"];
        } else {
            const auto* execute = request->payload.as_execute();
            char cwd[4096];
            Json env = Json::object();
            for (const auto& name : behaviour.value("env", Json::array())) {
                const char* value = std::getenv(name.get<std::string>().c_str());
                env[name.get<std::string>()] = value ? Json(value) : Json(nullptr);
            }
            result = {{"action", execute ? Json(execute->action) : Json(nullptr)},
                      {"arguments", execute ? execute->arguments : Json(nullptr)},
                      {"cwd", getcwd(cwd, sizeof cwd) ? cwd : ""},
                      {"env", env}};
            if (behaviour.contains("probe_fd"))
                result["probe_fd_open"] = ::fcntl(behaviour["probe_fd"].get<int>(), F_GETFD) != -1;
        }
        write_stdout(response_line(respond == "wrong_id" ? id + "-other" : id, api::ComponentResponse::executed(result)));
    } else if (respond == "error") {
        auto error = api::ComponentError::from_json(behaviour["error"]);
        write_stdout(response_line(id, api::ComponentResponse::error(*error)));
    } else if (respond == "health") {
        auto state = api::component_health_from_json(behaviour.value("state", Json("healthy")));
        write_stdout(response_line(id, api::ComponentResponse{api::ComponentResponse::Healthy{*state}}));
    } else if (respond == "garbage") {
        write_stdout("this is not json\n");
    } else if (respond == "invalid_utf8") {
        write_stdout("{\"x\":\"\xff\"}\n");
    } else if (respond == "raw") {
        write_stdout(replace_all(behaviour["raw"].get<std::string>(), "{request_id}", id) + "\n");
    } else if (respond == "close_stdout") {
        std::fclose(stdout);
        sleep_forever();
    } else if (respond == "exit") {
        std::_Exit(behaviour.value("exit_code", 0));
    } else if (respond == "hang") {
        sleep_forever();
    } else if (respond == "endless_line") {
        const std::string chunk(65536, 'x');
        while (true) write_stdout(chunk);
    }
    // Keep standard input open and wait, as a real component might, until killed.
    sleep_forever();
}
