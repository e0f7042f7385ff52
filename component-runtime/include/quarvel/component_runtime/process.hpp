// The process host: starts one component executable as the leader of a new process group,
// exchanges request and response lines with it over pipes under a time limit, and kills
// the whole group, and everything the component started wherever it went, when done, also
// when the host itself dies. Calls block the calling thread; run them on a blocking pool.
// A host is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/component_api/records.hpp"
#include "quarvel/component_runtime/codec.hpp"
#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/component_runtime/write_fence.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::component_runtime {

// Extra environment variables for the child, on top of the agent's whole environment.
using ExtraEnv = std::vector<std::pair<std::string, std::string>>;

// "30s", "2.5s", "500ms", "1.5ms", "10µs", "7ns": whole units when exact, otherwise the
// shortest decimal fraction; seconds from one second upwards.
std::string format_duration_compact(std::chrono::nanoseconds duration);

class ProcessHostError {
public:
    enum class Kind {
        InvalidManifest,
        CanonicalizeRoot,
        InspectRoot,
        RootNotDirectory,
        CanonicalizeEntrypoint,
        EntrypointOutsideRoot,
        InspectEntrypoint,
        EntrypointNotFile,
        Spawn,
        WriteRequest,
        ReadResponse,
        Rpc,
        ResponseTimeout,
        Exited,
        StdoutClosed,
        RequestIdMismatch,
        Wait,
        WriteFence,
    };

    static ProcessHostError invalid_manifest(ManifestError e);
    static ProcessHostError canonicalize_root(std::filesystem::path path, std::string io_error);
    static ProcessHostError inspect_root(std::string io_error);
    static ProcessHostError root_not_directory(std::filesystem::path path);
    static ProcessHostError canonicalize_entrypoint(std::filesystem::path path, std::string io_error);
    static ProcessHostError entrypoint_outside_root(std::filesystem::path entrypoint, std::filesystem::path root);
    static ProcessHostError inspect_entrypoint(std::string io_error);
    static ProcessHostError entrypoint_not_file(std::filesystem::path path);
    static ProcessHostError spawn(std::filesystem::path path, std::string io_error);
    static ProcessHostError write_request(std::string io_error);
    static ProcessHostError read_response(std::string io_error);
    static ProcessHostError rpc(RpcCodecError e);
    static ProcessHostError response_timeout(std::chrono::nanoseconds limit);
    static ProcessHostError exited(std::optional<int> code);
    static ProcessHostError stdout_closed();
    static ProcessHostError request_id_mismatch(std::string expected, std::string received);
    static ProcessHostError wait(std::string io_error);
    // The write fence was asked for and could not be put on; nothing was started.
    static ProcessHostError write_fence(std::string reason);

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }          // the first path carried
    const std::filesystem::path& root() const { return root_; }          // EntrypointOutsideRoot
    const std::string& io_error() const { return text_; }                // variants with an I/O error, WriteFence
    const std::optional<ManifestError>& manifest_error() const { return manifest_error_; }
    const std::optional<RpcCodecError>& codec_error() const { return codec_error_; }
    std::chrono::nanoseconds duration() const { return duration_; }      // ResponseTimeout
    std::optional<int> exit_code() const { return exit_code_; }          // Exited
    const std::string& expected_id() const { return text_; }             // RequestIdMismatch
    const std::string& received_id() const { return received_; }         // RequestIdMismatch

    // The fixed display message of the variant, for example
    // "component response timed out after 30s" or "component process exited with code Some(1)".
    std::string message() const;
    bool operator==(const ProcessHostError&) const = default;

private:
    explicit ProcessHostError(Kind kind) : kind_(kind) {}
    // A variant carrying a path and/or a text (an I/O error or an expected request id).
    static ProcessHostError with(Kind kind, std::filesystem::path path, std::string text = {});
    Kind kind_;
    std::filesystem::path path_;
    std::filesystem::path root_;
    std::string text_;
    std::string received_;
    std::optional<ManifestError> manifest_error_;
    std::optional<RpcCodecError> codec_error_;
    std::chrono::nanoseconds duration_{0};
    std::optional<int> exit_code_;
};

std::ostream& operator<<(std::ostream& out, const ProcessHostError& e);

// How a spawn that meets a busy executable (ETXTBSY) is retried. `sleep` is a seam for
// tests; empty means std::this_thread::sleep_for.
struct SpawnRetry {
    std::chrono::milliseconds delay{10};
    unsigned max_retries = 8;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// A started child: its pid (also its process-group id) and the parent's pipe ends, all
// close-on-exec. The child runs below a keeper, a process of the host's own that makes every
// orphan of the child's tree its own child and, once `life_fd` is closed (by the host, or by
// the kernel when the host dies however it dies), kills the child's group and everything
// below it, and exits. The keeper's `status_fd` carries KeeperReport records.
struct SpawnedChild {
    pid_t pid = -1;
    int stdin_fd = -1;   // write end of the child's standard input
    int stdout_fd = -1;  // read end of the child's standard output
    pid_t keeper_pid = -1;
    int life_fd = -1;    // closing it ends the call: the keeper kills the tree and exits
    int status_fd = -1;  // non-blocking read end of the keeper's reports
};

// What the keeper tells the host, one fixed-size record per write.
struct KeeperReport {
    enum Kind : std::int32_t { Started = 1, SpawnFailed = 2, Exited = 3, FenceFailed = 4 };
    std::int32_t kind = 0;
    // The child's pid, the errno of the failed start or fence, or its wait status.
    std::int32_t value = 0;
};

// Starts `executable` with no arguments in `working_dir`, in a new process group, stdin and
// stdout piped, stderr inherited, the agent's environment plus `extra_env` (an extra pair
// replaces a variable of the same name), below a keeper (see SpawnedChild). Descriptor 3 of
// the child is the keeper's channel, on which a process of the component may ask to be kept
// past the call (component_sdk::keep_past_call). With a `fence`, the child enters it before
// anything else and never runs the executable when it cannot (see write_fence.hpp).
struct SpawnError {
    bool fence = false;  // the fence could not be put on
    std::string text;    // the OS error text, or what the fence lacked
};
Result<SpawnedChild, SpawnError> spawn_component(const std::filesystem::path& executable,
                                                 const std::filesystem::path& working_dir, const ExtraEnv& extra_env,
                                                 const SpawnRetry& retry = {},
                                                 const std::optional<WriteFence>& fence = std::nullopt);

class ComponentProcess {
public:
    // Validates the manifest again, resolves the directory and the entrypoint inside it,
    // and starts the entrypoint, inside `fence` when there is one (a fence that cannot be put
    // on is a WriteFence error and nothing runs).
    static Result<ComponentProcess, ProcessHostError> spawn_from_manifest_with_env(
        const std::filesystem::path& component_dir, const ComponentManifest& manifest, const ExtraEnv& extra_env,
        const SpawnRetry& retry = {}, const std::optional<WriteFence>& fence = std::nullopt);

    ComponentProcess(ComponentProcess&&) noexcept;
    ComponentProcess& operator=(ComponentProcess&&) noexcept;
    ComponentProcess(const ComponentProcess&) = delete;
    ComponentProcess& operator=(const ComponentProcess&) = delete;
    // Always terminates: no child or process of its group outlives the host.
    ~ComponentProcess();

    // Writes one request line and waits at most `limit` for the response line. A garbage
    // line, a foreign request id, a read error or the limit kills the process group first.
    Result<component_api::ResponseEnvelope, ProcessHostError> call_with_timeout(
        component_api::RequestEnvelope request, std::chrono::nanoseconds limit);

    // The error for an output stream that ended: Wait, Exited or StdoutClosed.
    ProcessHostError disconnected_error();

    // SIGKILL to the whole process group and to every process below the child, reap the
    // child, stop the reader. Never fails; calling it again does nothing.
    void terminate_best_effort();

    const std::filesystem::path& component_dir() const;  // canonical
    const std::filesystem::path& entrypoint() const;     // canonical
    pid_t pid() const;                                    // also the process-group id

private:
    struct Impl;
    explicit ComponentProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel::component_runtime
