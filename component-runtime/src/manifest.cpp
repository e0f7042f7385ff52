/*
 * Turns the JSON text of a component manifest into a ComponentManifest and hands it out only if
 * its contents pass validation. Reading the JSON settles presence and types, and a failure there
 * becomes a Json error; validate then checks the values and returns the first broken rule under
 * its own kind. The text rules build on each other: characters form a piece, pieces joined by dots
 * form a dotted name, and a capability is a piece, a dot and a dotted name. Validation does not
 * depend on parsing, so spawn_from_manifest_with_env runs it again on the manifest it is given.
 */
#include "quarvel/component_runtime/manifest.hpp"

#include <set>

#include <fmt/format.h>

#include "quarvel/component_api/records.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/protocol/json.hpp"

namespace quarvel::component_runtime {
namespace {

using component_api::debug_json;
using json::Json;

// Plain byte ranges, so the answer does not depend on the locale and every byte of a non-ASCII
// character is refused.
bool is_lower_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_piece_char(char c) { return is_lower_digit(c) || c == '_' || c == '-'; }

// Refusing the empty piece is what makes the dotted forms reject "a..b" as well as a dot at either
// end.
bool valid_piece(std::string_view piece) {
    if (piece.empty()) return false;
    for (char c : piece)
        if (!is_piece_char(c)) return false;
    return true;
}

// Every piece between dots non-empty and of piece characters; no dot needed.
bool valid_dotted(std::string_view text) {
    // For "a.b." the last dot leaves start equal to the size; substr then gives an empty view,
    // which valid_piece refuses.
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        if (!valid_piece(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Stricter than a piece: no underscore, no hyphen in front and at most 64 bytes. Discovery also
// requires the component's directory to bear exactly this name.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '-') return false;
    for (char c : name)
        if (!is_lower_digit(c) && c != '-') return false;
    return true;
}

// No C0 or C1 control character and no DEL: `component-manifest` prints the free-form fields
// as they are, and a line feed or an escape in them would forge output lines or drive the
// terminal. The identifier rule is exactly that check; its length and emptiness limits are
// left to each field's own rule.
bool free_of_controls(std::string_view text) { return text.empty() || validate_text(text, text.size()); }

// Only the text before the first hyphen has to be three runs of digits. "1.2.3-rc.1" is cut to
// "1.2.3" and passes, while "1.2" counts two pieces and is refused, as is "1.2.3+x" for its plus
// sign. What follows the hyphen is held to the control character rule alone, which is why the
// whole text is tested for that first.
bool valid_version(std::string_view version) {
    if (!free_of_controls(version)) return false;
    std::string_view core = version.substr(0, version.find('-'));
    int pieces = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = core.find('.', start);
        std::string_view piece = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (piece.empty()) return false;
        for (char c : piece)
            if (c < '0' || c > '9') return false;
        ++pieces;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces == 3;
}

// Relative, and no ".." among its components ("." and repeated or trailing "/" are fine).
bool safe_entrypoint(std::string_view entrypoint) {
    if (entrypoint.empty() || entrypoint.front() == '/' || !free_of_controls(entrypoint)) return false;
    std::size_t start = 0;
    // The bound includes the size because a trailing slash leaves start there; the piece is then
    // empty and the loop ends. Whole pieces are compared, so "bin/../x" is refused and "..bin/x"
    // is not. Links are not looked at here: the callers resolve the path and check where it leads.
    while (start <= entrypoint.size()) {
        std::size_t slash = entrypoint.find('/', start);
        std::string_view piece =
            entrypoint.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// One piece without dots, so the name can only mean a top-level argument and not a path into a
// nested one.
bool valid_scope_argument(std::string_view text) { return valid_piece(text); }

Result<std::optional<std::string>> optional_text(const json::ObjectReader& reader, std::string_view field) {
    return reader.optional_string(field);
}

Result<ComponentAction> read_action(const Json& value) {
    QUARVEL_TRY(reader, json::ObjectReader::of(value, "struct ComponentAction"));
    QUARVEL_TRY(name, reader.required_string("name"));
    QUARVEL_TRY(tool, optional_text(reader, "tool"));
    QUARVEL_TRY(capability, reader.required_string("capability"));
    QUARVEL_TRY(scope_argument, optional_text(reader, "scope_argument"));
    // The values are passed by position. Name and capability are both strings, so swapping them
    // would still compile.
    return ComponentAction{std::move(name), std::move(tool), std::move(capability), std::move(scope_argument)};
}

Result<ComponentManifest> read_manifest(const Json& value) {
    QUARVEL_TRY(reader, json::ObjectReader::of(value, "struct ComponentManifest"));
    QUARVEL_TRY(name, reader.required_string("name"));
    QUARVEL_TRY(version, reader.required_string("version"));
    QUARVEL_TRY(runtime, reader.required_string("runtime"));
    // With any other runtime refused here, the record built at the end can name Process outright.
    // The refusal reaches the caller of parse as a Json error, not as a validation kind.
    if (runtime != "process") return fail(fmt::format("unknown variant `{}`, expected `process`", runtime));
    QUARVEL_TRY(entrypoint, reader.required_string("entrypoint"));
    QUARVEL_TRY(capabilities_json, reader.required("capabilities"));
    QUARVEL_TRY(capabilities, json::decode_array<std::string>(*capabilities_json,
                                                              [](const Json& v) { return json::as_string(v); }));
    std::vector<ComponentAction> actions;
    // The one field looked up directly: a manifest without it gets an empty action list. A field
    // that is present, even as null, goes to decode_array and is not taken as missing.
    auto actions_field = reader.object().find("actions");
    if (actions_field != reader.object().end()) {
        QUARVEL_TRY(read, json::decode_array<ComponentAction>(*actions_field, read_action));
        actions = std::move(read);
    }
    return ComponentManifest{std::move(name), std::move(version), ComponentRuntimeKind::Process,
                             std::move(entrypoint), std::move(capabilities), std::move(actions)};
}

}  // namespace

Result<std::string, platform::FileError> read_manifest_text(const std::filesystem::path& path) {
    return platform::read_utf8_file(path, max_manifest_size);
}

// Both functions ignore their argument, so another runtime kind would need a real choice here and
// in read_manifest. The lower-case spelling is the one a manifest uses.
std::string_view runtime_kind_display(ComponentRuntimeKind) { return "Process"; }
std::string_view runtime_kind_text(ComponentRuntimeKind) { return "process"; }

// Only the Json kind adds a detail from the failure itself. The others are fixed sentences that do
// not name the offending value.
std::string ManifestError::message() const {
    switch (kind_) {
        case Kind::Json: return "invalid component manifest: " + json_error_;
        case Kind::InvalidName: return "component name must use lowercase ASCII letters, digits, or hyphens";
        case Kind::InvalidVersion: return "component version must use MAJOR.MINOR.PATCH";
        case Kind::UnsafeEntrypoint: return "component entrypoint must be a safe relative path";
        case Kind::InvalidCapabilities: return "component capabilities must be unique namespace.action values";
        case Kind::InvalidActions: return "component actions must have unique valid names";
        case Kind::InvalidToolRoutes: return "component tool routes must be unique namespace.action values";
        case Kind::UndeclaredActionCapability: return "component action capability must be declared in capabilities";
        case Kind::InvalidScopeArgument:
            return "component action scope_argument must be a valid top-level argument name";
    }
    return {};
}

// Splits at the first dot only: "fs.read.all" is the namespace "fs" and the action "read.all".
// "fs", ".read" and "fs." are all refused. Tool routes are held to the same rule.
bool valid_capability(std::string_view text) {
    std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    return valid_piece(text.substr(0, dot)) && valid_dotted(text.substr(dot + 1));
}

// The steps build on each other: validate is reached only with a manifest whose fields were all
// read, and the manifest is moved out only after validate has accepted it.
Result<ComponentManifest, ManifestError> ComponentManifest::parse(std::string_view text) {
    auto document = json::parse_strict(text);
    if (!document) return fail(ManifestError::json(std::move(document).error()));
    auto manifest = read_manifest(*document);
    if (!manifest) return fail(ManifestError::json(std::move(manifest).error()));
    auto valid = manifest->validate();
    if (!valid) return fail(std::move(valid).error());
    return std::move(*manifest);
}

// Checks run in a fixed order and stop at the first failure, so a manifest with a bad name and a
// bad version is reported for its name.
Result<void, ManifestError> ComponentManifest::validate() const {
    using K = ManifestError::Kind;
    if (!valid_name(name)) return fail(ManifestError(K::InvalidName));
    if (!valid_version(version)) return fail(ManifestError(K::InvalidVersion));
    if (!safe_entrypoint(entrypoint)) return fail(ManifestError(K::UnsafeEntrypoint));

    if (capabilities.empty()) return fail(ManifestError(K::InvalidCapabilities));
    // The sets hold views into this manifest's own strings, which stay unchanged during the call,
    // so nothing is copied. This one must be complete before the actions are checked against it.
    std::set<std::string_view> declared;
    for (const auto& capability : capabilities)
        if (!valid_capability(capability) || !declared.insert(capability).second)
            return fail(ManifestError(K::InvalidCapabilities));

    // Names and routes are unique within this manifest only; routes across components are compared
    // during discovery. An empty action list passes.
    std::set<std::string_view> action_names, tool_routes;
    for (const auto& action : actions) {
        if (!valid_dotted(action.name) || !action_names.insert(action.name).second)
            return fail(ManifestError(K::InvalidActions));
        // Actions without a tool are left out of the comparison, so several of them may omit it.
        if (action.tool && (!valid_capability(*action.tool) || !tool_routes.insert(*action.tool).second))
            return fail(ManifestError(K::InvalidToolRoutes));
        // Exact text is looked up, with no matching by namespace: declaring "fs.read" does not
        // cover an action that needs "fs.read.all". Several actions may share one capability.
        if (!declared.count(action.capability)) return fail(ManifestError(K::UndeclaredActionCapability));
        if (action.scope_argument && !valid_scope_argument(*action.scope_argument))
            return fail(ManifestError(K::InvalidScopeArgument));
    }
    return {};
}

// The pointer leads into this manifest's action list, so it is good only while the manifest lives
// and the list is unchanged. An unknown name gives null. In a validated manifest names are unique,
// so the first match is the only one.
const ComponentAction* ComponentManifest::action(std::string_view wanted) const {
    for (const auto& a : actions)
        if (a.name == wanted) return &a;
    return nullptr;
}

std::ostream& operator<<(std::ostream& out, const ManifestError& e) { return out << e.message(); }

// A one-line form for diagnostics, not JSON that parse could read back: field names are unquoted
// and an absent tool or scope argument is written as None.
std::ostream& operator<<(std::ostream& out, const ComponentManifest& m) {
    out << "ComponentManifest { name: " << debug_json(m.name) << ", version: " << debug_json(m.version)
        << ", runtime: Process, entrypoint: " << debug_json(m.entrypoint)
        << ", capabilities: " << debug_json(m.capabilities) << ", actions: [";
    for (std::size_t i = 0; i < m.actions.size(); ++i) {
        const auto& a = m.actions[i];
        out << (i ? ", " : "") << "{ name: " << debug_json(a.name)
            << ", tool: " << (a.tool ? debug_json(*a.tool) : "None")
            << ", capability: " << debug_json(a.capability)
            << ", scope_argument: " << (a.scope_argument ? debug_json(*a.scope_argument) : "None") << " }";
    }
    return out << "] }";
}

}  // namespace quarvel::component_runtime
