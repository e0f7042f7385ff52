// One component call through the agent's process host (spawn, request line, response line,
// group kill, reap), beside the bare minimum the same program costs: posix_spawn with two
// pipes, the same request line, the response line, wait for its exit. The two interleave, so
// a busy moment on the machine falls on both alike.
//
//   quarvel-bench-component-call COMPONENT_DIR SAMPLES
//
// Prints one JSON object: {"samples", "host": {...}, "raw": {...}}, each with p50_us, p99_us
// and mean_us.
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quarvel/component_runtime/codec.hpp"
#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/component_runtime/process.hpp"
#include "raw_spawn.hpp"

namespace {

namespace api = quarvel::component_api;
namespace runtime = quarvel::component_runtime;
using quarvel::bench::die;
using Clock = std::chrono::steady_clock;

api::RequestEnvelope request(unsigned n) {
    return api::RequestEnvelope{api::ComponentApiVersion::current(), "component:bench-" + std::to_string(n),
                                api::ComponentRequest::execute("read", quarvel::json::Json{{"path", "/"}})};
}

void host_call(const std::filesystem::path& dir, const runtime::ComponentManifest& manifest, unsigned n) {
    auto process = runtime::ComponentProcess::spawn_from_manifest_with_env(dir, manifest, {});
    if (!process) die("host spawn: " + process.error().message());
    auto response = process->call_with_timeout(request(n), std::chrono::seconds(10));
    if (!response) die("host call: " + response.error().message());
    if (!response->payload.as_executed()) die("host call: the component did not answer \"executed\"");
    // The host's destructor kills the group and reaps: part of every call.
}

void raw_call(const std::string& program, unsigned n) {
    auto line = runtime::encode_request(request(n));
    if (!line) die("encode: " + line.error().message());
    auto answer = quarvel::bench::raw_spawn_call(program, *line);
    if (answer.find("\"executed\"") == std::string::npos) die("raw call: the component did not answer \"executed\"");
}

std::string summary(const std::vector<double>& micros) {
    double mean = std::accumulate(micros.begin(), micros.end(), 0.0) / static_cast<double>(micros.size());
    char text[160];
    std::snprintf(text, sizeof text, "{\"p50_us\": %.1f, \"p99_us\": %.1f, \"mean_us\": %.1f}",
                  quarvel::bench::percentile(micros, 50), quarvel::bench::percentile(micros, 99), mean);
    return text;
}

template <class F>
double micros_of(F&& call) {
    auto started = Clock::now();
    call();
    return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) die("usage: quarvel-bench-component-call COMPONENT_DIR SAMPLES");
    const std::filesystem::path dir = argv[1];
    const unsigned samples = quarvel::bench::parse_unsigned(argv[2], "SAMPLES");
    if (samples == 0) die("SAMPLES must be at least 1");
    auto text = runtime::read_manifest_text(dir / "component.json");
    if (!text) die("read manifest: " + text.error().message());
    auto manifest = runtime::ComponentManifest::parse(*text);
    if (!manifest) die("parse manifest: " + manifest.error().message());
    const std::string program = (dir / manifest->entrypoint).string();

    // A few calls first, so both start with the program in the page cache.
    constexpr unsigned warm_up = 5;
    std::vector<double> host, raw;
    for (unsigned n = 0; n < samples + warm_up; ++n) {
        // Which goes first alternates too, so neither always runs right after the other.
        double host_us = 0, raw_us = 0;
        if (n % 2 == 0) host_us = micros_of([&] { host_call(dir, *manifest, n); });
        raw_us = micros_of([&] { raw_call(program, n); });
        if (n % 2 == 1) host_us = micros_of([&] { host_call(dir, *manifest, n); });
        if (n < warm_up) continue;
        host.push_back(host_us);
        raw.push_back(raw_us);
    }
    std::printf("{\"samples\": %u, \"host\": %s, \"raw\": %s}\n", samples, summary(host).c_str(), summary(raw).c_str());
    return 0;
}
