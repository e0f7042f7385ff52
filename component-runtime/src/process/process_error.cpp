// The process host's errors: how each is built and the message it shows, durations included.
#include <fmt/format.h>

#include "quarvel/component_runtime/process.hpp"

namespace quarvel::component_runtime {
namespace {

// Digits of `fraction` (scaled so that `unit` is its first decimal place), trailing zeros
// removed: (500000000, 100000000) gives "5".
std::string fraction_digits(std::uint64_t fraction, std::uint64_t unit) {
    // The caller keeps `fraction` below ten times `unit`, so each quotient is a single digit from
    // 0 to 9; a larger one would push a character past '9'.
    std::string digits;
    // Ending once the remainder is zero is what drops trailing zeros, while zeros in front are
    // kept: (50, 100) first pushes '0', then '5' at unit 10, giving "05". A zero fraction never
    // enters the loop and gives an empty string.
    while (fraction > 0 && unit > 0) {
        digits.push_back(static_cast<char>('0' + fraction / unit));
        fraction %= unit;
        unit /= 10;
    }
    return digits;
}

// `unit` must be a tenth of the full unit that `whole` counts, or the decimals shift.
std::string with_unit(std::uint64_t whole, std::uint64_t fraction, std::uint64_t unit, std::string_view suffix) {
    std::string digits = fraction_digits(fraction, unit);
    // No digits means an exact multiple, which is shown without a decimal point: 2 and 0 give
    // "2s", not "2.s".
    return digits.empty() ? fmt::format("{}{}", whole, suffix) : fmt::format("{}.{}{}", whole, digits, suffix);
}

}  // namespace

// Uses the largest unit that leaves a whole part of at least 1 and never rounds, so 999'999 ns
// becomes "999.999µs" rather than "1ms".
std::string format_duration_compact(std::chrono::nanoseconds duration) {
    // The sign is tested before the cast, because a negative count would wrap to a huge unsigned
    // value; negative durations show as "0ns".
    std::uint64_t ns = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
    if (ns >= 1'000'000'000) return with_unit(ns / 1'000'000'000, ns % 1'000'000'000, 100'000'000, "s");
    if (ns >= 1'000'000) return with_unit(ns / 1'000'000, ns % 1'000'000, 100'000, "ms");
    // 1'050 ns splits into 1 and 50, and 50 against a first decimal place of 100 reads "1.05µs".
    if (ns >= 1'000) return with_unit(ns / 1'000, ns % 1'000, 100, "µs");
    return fmt::format("{}ns", ns);
}

// Shared by the kinds that carry a path, a text or both. What `text_` means depends on the kind:
// an I/O error, a fence reason or an expected request id. Fields that a kind does not use stay at
// their defaults, and message() reads only those belonging to the kind.
ProcessHostError ProcessHostError::with(Kind kind, std::filesystem::path path, std::string text) {
    ProcessHostError r(kind);
    r.path_ = std::move(path);
    r.text_ = std::move(text);
    return r;
}

ProcessHostError ProcessHostError::invalid_manifest(ManifestError e) {
    ProcessHostError r(Kind::InvalidManifest);
    // message() dereferences this for InvalidManifest without checking, so the kind must not be
    // built without it.
    r.manifest_error_ = std::move(e);
    return r;
}
ProcessHostError ProcessHostError::canonicalize_root(std::filesystem::path path, std::string io_error) {
    return with(Kind::CanonicalizeRoot, std::move(path), std::move(io_error));
}
ProcessHostError ProcessHostError::inspect_root(std::string io_error) {
    return with(Kind::InspectRoot, {}, std::move(io_error));
}
ProcessHostError ProcessHostError::root_not_directory(std::filesystem::path path) {
    return with(Kind::RootNotDirectory, std::move(path));
}
ProcessHostError ProcessHostError::canonicalize_entrypoint(std::filesystem::path path, std::string io_error) {
    return with(Kind::CanonicalizeEntrypoint, std::move(path), std::move(io_error));
}
ProcessHostError ProcessHostError::entrypoint_outside_root(std::filesystem::path entrypoint, std::filesystem::path root) {
    ProcessHostError r = with(Kind::EntrypointOutsideRoot, std::move(entrypoint));
    r.root_ = std::move(root);
    return r;
}
ProcessHostError ProcessHostError::inspect_entrypoint(std::string io_error) {
    return with(Kind::InspectEntrypoint, {}, std::move(io_error));
}
ProcessHostError ProcessHostError::entrypoint_not_file(std::filesystem::path path) {
    return with(Kind::EntrypointNotFile, std::move(path));
}
ProcessHostError ProcessHostError::spawn(std::filesystem::path path, std::string io_error) {
    return with(Kind::Spawn, std::move(path), std::move(io_error));
}
ProcessHostError ProcessHostError::write_request(std::string io_error) {
    return with(Kind::WriteRequest, {}, std::move(io_error));
}
ProcessHostError ProcessHostError::read_response(std::string io_error) {
    return with(Kind::ReadResponse, {}, std::move(io_error));
}
ProcessHostError ProcessHostError::rpc(RpcCodecError e) {
    ProcessHostError r(Kind::Rpc);
    // Needed for the same reason as the manifest error: message() dereferences it unchecked.
    r.codec_error_ = std::move(e);
    return r;
}
ProcessHostError ProcessHostError::response_timeout(std::chrono::nanoseconds limit) {
    ProcessHostError r(Kind::ResponseTimeout);
    r.duration_ = limit;
    return r;
}
// An empty `code` is a valid argument, for an exit without a known code; message() handles it
// separately.
ProcessHostError ProcessHostError::exited(std::optional<int> code) {
    ProcessHostError r(Kind::Exited);
    r.exit_code_ = code;
    return r;
}
ProcessHostError ProcessHostError::stdout_closed() { return ProcessHostError(Kind::StdoutClosed); }
ProcessHostError ProcessHostError::request_id_mismatch(std::string expected, std::string received) {
    // The expected id travels in `text_`, and only the received one has a field of its own.
    ProcessHostError r = with(Kind::RequestIdMismatch, {}, std::move(expected));
    r.received_ = std::move(received);
    return r;
}
ProcessHostError ProcessHostError::wait(std::string io_error) { return with(Kind::Wait, {}, std::move(io_error)); }
ProcessHostError ProcessHostError::write_fence(std::string reason) {
    return with(Kind::WriteFence, {}, std::move(reason));
}

// Builds the text on demand from the stored fields, so a new kind needs both a factory that fills
// its fields and a case here that reads the same ones.
std::string ProcessHostError::message() const {
    switch (kind_) {
        case Kind::InvalidManifest: return "component manifest is invalid: " + manifest_error_->message();
        case Kind::CanonicalizeRoot: return fmt::format("canonicalize component root {}: {}", path_.string(), text_);
        case Kind::InspectRoot: return "inspect component root: " + text_;
        case Kind::RootNotDirectory: return "component root is not a directory: " + path_.string();
        case Kind::CanonicalizeEntrypoint:
            return fmt::format("canonicalize component entrypoint {}: {}", path_.string(), text_);
        case Kind::EntrypointOutsideRoot:
            return fmt::format("component entrypoint resolves outside root {}: {}", path_.string(), root_.string());
        case Kind::InspectEntrypoint: return "inspect component entrypoint: " + text_;
        case Kind::EntrypointNotFile: return "component entrypoint is not a file: " + path_.string();
        case Kind::Spawn: return fmt::format("spawn component entrypoint {}: {}", path_.string(), text_);
        case Kind::WriteRequest: return "write component RPC request: " + text_;
        case Kind::ReadResponse: return "read component RPC response: " + text_;
        case Kind::Rpc: return "component RPC failed: " + codec_error_->message();
        case Kind::ResponseTimeout: return "component response timed out after " + format_duration_compact(duration_);
        case Kind::Exited:
            // An exit code of 3 reads "code Some(3)", and an absent one "code None".
            return exit_code_ ? fmt::format("component process exited with code Some({})", *exit_code_)
                              : std::string("component process exited with code None");
        case Kind::StdoutClosed: return "component stdout closed before a response arrived";
        case Kind::RequestIdMismatch:
            return fmt::format("component response request id mismatch: expected {}, got {}", text_, received_);
        case Kind::Wait: return "wait for component process: " + text_;
        case Kind::WriteFence: return "write fence unavailable: " + text_;
    }
    // Reached only when `kind_` matches no case above; the message is then empty.
    return {};
}

// Streams the same text as message(), adding no line feed.
std::ostream& operator<<(std::ostream& out, const ProcessHostError& e) { return out << e.message(); }

}  // namespace quarvel::component_runtime
