// "component.json": what an installed component is called, how it is started, which
// capabilities it may exercise and which actions it offers, with the rules a manifest
// must satisfy before the agent trusts it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/core/result.hpp"
#include "quarvel/platform/files.hpp"

namespace quarvel::component_runtime {

enum class ComponentRuntimeKind { Process };

std::string_view runtime_kind_display(ComponentRuntimeKind kind);  // "Process"
std::string_view runtime_kind_text(ComponentRuntimeKind kind);     // "process", as in JSON

struct ComponentAction {
    std::string name;
    std::optional<std::string> tool;  // the tool route; none when the Gateway cannot offer it
    std::string capability;
    std::optional<std::string> scope_argument;

    bool operator==(const ComponentAction&) const = default;
};

class ManifestError {
public:
    enum class Kind {
        Json,
        InvalidName,
        InvalidVersion,
        UnsafeEntrypoint,
        InvalidCapabilities,
        InvalidActions,
        InvalidToolRoutes,
        UndeclaredActionCapability,
        InvalidScopeArgument,
    };

    ManifestError(Kind kind) : kind_(kind) {}  // NOLINT: variants without data convert
    static ManifestError json(std::string json_error) { return ManifestError(Kind::Json, std::move(json_error)); }

    Kind kind() const { return kind_; }
    const std::string& json_error() const { return json_error_; }  // Json only
    // "invalid component manifest: {json error}", "component name must use ...", ...
    std::string message() const;
    bool operator==(const ManifestError&) const = default;

private:
    ManifestError(Kind kind, std::string json_error) : kind_(kind), json_error_(std::move(json_error)) {}
    Kind kind_;
    std::string json_error_;
};

struct ComponentManifest {
    std::string name;
    std::string version;
    ComponentRuntimeKind runtime = ComponentRuntimeKind::Process;
    std::string entrypoint;
    std::vector<std::string> capabilities;  // file order
    std::vector<ComponentAction> actions;   // file order

    // Strict JSON (duplicate keys refused), then validate().
    static Result<ComponentManifest, ManifestError> parse(std::string_view text);
    // The rules in their fixed order; the first failure is returned.
    Result<void, ManifestError> validate() const;
    // The first action named exactly `name`, or nullptr.
    const ComponentAction* action(std::string_view name) const;

    bool operator==(const ComponentManifest&) const = default;
};

// A manifest is a few kilobytes; anything past the small-file cap is refused unread.
inline constexpr std::size_t max_manifest_size = platform::small_file_limit;

// The text of a "component.json": a regular file of at most max_manifest_size bytes of UTF-8.
Result<std::string, platform::FileError> read_manifest_text(const std::filesystem::path& path);

// namespace.action: pieces of a-z 0-9 _ - separated by single dots, at least one dot.
bool valid_capability(std::string_view text);

std::ostream& operator<<(std::ostream& out, const ManifestError& e);
std::ostream& operator<<(std::ostream& out, const ComponentManifest& m);

}  // namespace quarvel::component_runtime
