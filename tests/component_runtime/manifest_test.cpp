/*
 * Checks the parser that turns manifest JSON into a ComponentManifest, the rules it applies to
 * each field, and the registry that stores the result by name. Most tests start from one valid
 * manifest, change a single thing, serialize it and parse it again, so the error kind that comes
 * back can be traced to that change. Errors fall into two groups: JSON and shape problems, whose
 * messages carry details, and rule violations, which have one fixed text per kind. When several
 * rules are broken, the first in the parser's order is reported.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/component_runtime/registry.hpp"

namespace quarvel::component_runtime {
namespace {

using Json = nlohmann::json;
using K = ManifestError::Kind;

// A manifest that passes every rule, built anew on each call so that edits cannot leak from one
// case to the next. No action uses fs.write, so a test can spoil that entry without also leaving
// an action's capability undeclared.
Json base_manifest() {
    return Json::parse(R"({
        "name": "files", "version": "1.2.3", "runtime": "process", "entrypoint": "bin/files",
        "capabilities": ["fs.read", "fs.write"],
        "actions": [{"name": "read", "tool": "fs.read", "capability": "fs.read", "scope_argument": "path"}]
    })");
}

// The form is two or more non-empty pieces joined by dots. Thus "a.b.c" passes, while "fs",
// ".read", "fs." and "fs..read" each lack a piece. Upper case, spaces and punctuation such as "!"
// are refused, but hyphens and underscores are allowed.
TEST(ValidCapability, FollowsTheNamespaceActionForm) {
    struct Case {
        std::string text;
        bool valid;
    };
    std::vector<Case> cases = {
        {"fs.read", true},  {"repo-tools.search_files", true}, {"a.b.c", true}, {"fs", false},
        {".read", false},   {"fs.", false},                    {"fs..read", false}, {"Fs.read", false},
        {"fs.read!", false}, {"", false},                      {"fs.re ad", false},
        {std::string(300, 'a') + ".b", true},  // no length limit here
    };
    for (const auto& c : cases) EXPECT_EQ(valid_capability(c.text), c.valid) << c.text;
}

TEST(ComponentManifestParse, ReadsAllFieldsInFileOrder) {
    auto manifest = ComponentManifest::parse(base_manifest().dump());
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(manifest->name, "files");
    EXPECT_EQ(manifest->entrypoint, "bin/files");
    EXPECT_EQ(manifest->capabilities, (std::vector<std::string>{"fs.read", "fs.write"}));
    ASSERT_EQ(manifest->actions.size(), 1u);
    // The members are in the order name, tool, capability, scope_argument.
    EXPECT_EQ(manifest->actions[0], (ComponentAction{"read", "fs.read", "fs.read", "path"}));
    // The lookup returns a pointer into the manifest's own actions vector, not to a copy, so it is
    // good only while that manifest lives and the vector is not changed. Matching is case
    // sensitive, and an unknown name gives null.
    EXPECT_EQ(manifest->action("read"), &manifest->actions[0]);
    EXPECT_EQ(manifest->action("Read"), nullptr);
    EXPECT_EQ(runtime_kind_display(manifest->runtime), "Process");
}

TEST(ComponentManifestParse, AppliesEachRuleWithItsMessage) {
    struct Case {
        std::string what;
        std::function<void(Json&)> edit;
        std::optional<K> error;  // none: valid
    };
    // These helpers return the edit rather than apply it. The inner lambdas capture by copy
    // because they run later, in the loop, when the helper's parameters are gone. The field
    // pointer may be copied as it is, since the callers pass string literals.
    auto set = [](const char* field, Json value) { return [=](Json& m) { m[field] = value; }; };
    auto set_action = [](const char* field, Json value) { return [=](Json& m) { m["actions"][0][field] = value; }; };
    // A braced list in which each element is a pair starting with a string becomes a JSON object,
    // so {{"name", "read"}, ...} is one action. A list of plain strings, as in the capabilities
    // cases, becomes an array.
    auto add_action = [](Json action) { return [=](Json& m) { m["actions"].push_back(action); }; };
    // Some accepted values are looser than semantic versioning: "01.2.3" and "1.2.3-" pass, though
    // "1.2.3+build" does not. An action may leave out its tool. In the "no capabilities" case the
    // action's fs.read is undeclared too, yet InvalidCapabilities is expected, so the list itself
    // is judged before the actions that refer to it. "FS.read" in an action is reported as
    // undeclared, not as malformed. The repeated route uses the new name read2, since a repeated
    // name would be reported first.
    std::vector<Case> cases = {
        {"no actions field", [](Json& m) { m.erase("actions"); }, std::nullopt},
        {"empty actions", set("actions", Json::array()), std::nullopt},
        {"name of 64 bytes", set("name", std::string(64, 'a')), std::nullopt},
        {"name of 65 bytes", set("name", std::string(65, 'a')), K::InvalidName},
        {"name starting with a hyphen", set("name", "-files"), K::InvalidName},
        {"name ending with a hyphen", set("name", "files-"), std::nullopt},
        {"name starting with a digit", set("name", "9files"), std::nullopt},
        {"upper-case name", set("name", "Files"), K::InvalidName},
        {"empty name", set("name", ""), K::InvalidName},
        {"version with lone hyphen", set("version", "1.2.3-"), std::nullopt},
        {"version with suffix", set("version", "1.2.3-rc.1"), std::nullopt},
        {"leading zeros", set("version", "01.2.3"), std::nullopt},
        {"two pieces", set("version", "1.2"), K::InvalidVersion},
        {"four pieces", set("version", "1.2.3.4"), K::InvalidVersion},
        {"v prefix", set("version", "v1.2.3"), K::InvalidVersion},
        {"build metadata", set("version", "1.2.3+build"), K::InvalidVersion},
        {"empty piece", set("version", "1..3"), K::InvalidVersion},
        {"./tool", set("entrypoint", "./tool"), std::nullopt},
        {"bin/./tool", set("entrypoint", "bin/./tool"), std::nullopt},
        {"bin//tool/", set("entrypoint", "bin//tool/"), std::nullopt},
        {"absolute", set("entrypoint", "/usr/bin/tool"), K::UnsafeEntrypoint},
        {"../tool", set("entrypoint", "../tool"), K::UnsafeEntrypoint},
        {"bin/../tool", set("entrypoint", "bin/../tool"), K::UnsafeEntrypoint},
        {"empty entrypoint", set("entrypoint", ""), K::UnsafeEntrypoint},
        {"no capabilities", set("capabilities", Json::array()), K::InvalidCapabilities},
        {"repeated capability", set("capabilities", {"fs.read", "fs.read"}), K::InvalidCapabilities},
        {"capability without dot", set("capabilities", {"fs.read", "fs"}), K::InvalidCapabilities},
        {"action name with dot", set_action("name", "files.read"), std::nullopt},
        {"action name with empty piece", set_action("name", "files..read"), K::InvalidActions},
        {"action name upper case", set_action("name", "Read"), K::InvalidActions},
        {"repeated action name", add_action({{"name", "read"}, {"capability", "fs.read"}}), K::InvalidActions},
        {"tool route without dot", set_action("tool", "read"), K::InvalidToolRoutes},
        {"repeated tool route", add_action({{"name", "read2"}, {"tool", "fs.read"}, {"capability", "fs.read"}}),
         K::InvalidToolRoutes},
        {"capability differing in case", set_action("capability", "FS.read"), K::UndeclaredActionCapability},
        {"undeclared capability", set_action("capability", "fs.delete"), K::UndeclaredActionCapability},
        {"empty scope argument", set_action("scope_argument", ""), K::InvalidScopeArgument},
        {"dotted scope argument", set_action("scope_argument", "a.b"), K::InvalidScopeArgument},
        // The first failing rule wins.
        {"bad name and bad version", [](Json& m) { m["name"] = "X"; m["version"] = "x"; }, K::InvalidName},
        {"bad action name before bad route", [](Json& m) { m["actions"][0]["name"] = "A"; m["actions"][0]["tool"] = "x"; },
         K::InvalidActions},
    };
    for (const auto& c : cases) {
        Json manifest = base_manifest();
        c.edit(manifest);
        auto parsed = ComponentManifest::parse(manifest.dump());
        // The text streamed after an assertion is evaluated only when it fails, so error() is not
        // touched on a manifest that parsed.
        if (!c.error) {
            EXPECT_TRUE(parsed) << c.what << ": " << parsed.error().message();
        } else {
            ASSERT_FALSE(parsed) << c.what;
            EXPECT_EQ(parsed.error().kind(), *c.error) << c.what << ": " << parsed.error().message();
        }
    }
}

TEST(ComponentManifestParse, RefusesControlCharactersInEveryTextField) {
    // C0 controls, DEL and the C1 controls U+0080..U+009F (CSI among them), each refused by
    // the rule of the field that holds it; the neighbours of the C1 range are ordinary text.
    struct Control {
        std::string name;
        std::string text;
    };
    // NUL is built by length because the literal "\0" would convert to an empty string and test
    // nothing. The list holds the first and last C1 characters, U+0080 and U+009F, so a range that
    // is off by one at either end fails.
    std::vector<Control> controls = {
        {"line feed", "\n"}, {"carriage return", "\r"}, {"escape", "\x1b"}, {"NUL", std::string(1, '\0')},
        {"unit separator", "\x1f"}, {"DEL", "\x7f"}, {"U+0080", "\u0080"}, {"NEL U+0085", "\u0085"},
        {"CSI U+009B", "\u009b"}, {"U+009F", "\u009f"},
    };
    struct Field {
        std::string name;
        std::function<void(Json&, const std::string&)> insert;
        K error;
    };
    // The control is appended to an otherwise valid value, or placed inside the version suffix, so
    // it is the only thing wrong. For the action capability the changed text simply matches no
    // declared entry, hence UndeclaredActionCapability.
    std::vector<Field> fields = {
        {"version suffix", [](Json& m, const std::string& c) { m["version"] = "1.0.0-" + c + "forged line"; },
         K::InvalidVersion},
        {"entrypoint", [](Json& m, const std::string& c) { m["entrypoint"] = "bin/tool" + c; }, K::UnsafeEntrypoint},
        {"name", [](Json& m, const std::string& c) { m["name"] = "files" + c; }, K::InvalidName},
        {"capability", [](Json& m, const std::string& c) { m["capabilities"][1] = "fs.write" + c; },
         K::InvalidCapabilities},
        {"action name", [](Json& m, const std::string& c) { m["actions"][0]["name"] = "read" + c; }, K::InvalidActions},
        {"tool route", [](Json& m, const std::string& c) { m["actions"][0]["tool"] = "fs.read" + c; },
         K::InvalidToolRoutes},
        {"action capability", [](Json& m, const std::string& c) { m["actions"][0]["capability"] = "fs.read" + c; },
         K::UndeclaredActionCapability},
        {"scope argument", [](Json& m, const std::string& c) { m["actions"][0]["scope_argument"] = "path" + c; },
         K::InvalidScopeArgument},
    };
    // Eight fields times ten controls give 80 manifests.
    for (const auto& field : fields) {
        for (const auto& control : controls) {
            SCOPED_TRACE(field.name + " with " + control.name);
            Json manifest = base_manifest();
            field.insert(manifest, control.text);
            // dump() escapes the characters below U+0020, so the text stays valid JSON and the
            // parser gets past the syntax. The refusal must then come from the field's rule; a
            // kind of Json would fail the check below.
            auto parsed = ComponentManifest::parse(manifest.dump());
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().kind(), field.error);
        }
    }

    // The other half of the range check: characters just outside the refused ranges must pass. In
    // UTF-8, U+009F is C2 9F and U+00A0 is C2 A0, so a test on the lead byte alone would refuse
    // both. Only version and entrypoint are tried, as the other fields are limited to a small
    // ASCII set.
    struct Printable {
        std::string what;
        std::string version;
        std::string entrypoint;
    };
    std::vector<Printable> printable = {
        {"non-breaking space U+00A0 after the C1 range", "1.0.0-\u00a0", "bin/\u00a0tool"},
        {"tilde before DEL", "1.0.0-~", "bin/~tool"},
        {"space after the C0 range", "1.0.0-rc 1", "bin/my tool"},
        {"letters beyond ASCII", "1.0.0-\u00e9\u4e2d", "bin/\u00e9\u4e2d"},
    };
    for (const auto& p : printable) {
        SCOPED_TRACE(p.what);
        Json manifest = base_manifest();
        manifest["version"] = p.version;
        manifest["entrypoint"] = p.entrypoint;
        auto parsed = ComponentManifest::parse(manifest.dump());
        ASSERT_TRUE(parsed) << parsed.error().message();
        // The text must come back unchanged, neither trimmed nor normalized.
        EXPECT_EQ(parsed->version, p.version);
        EXPECT_EQ(parsed->entrypoint, p.entrypoint);
    }
}

TEST(ComponentManifestParse, JsonProblemsAreJsonErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    // An absent actions field is fine, as an earlier test shows, but an explicit null is not a
    // sequence and is refused. In the duplicate case the second "name" key fills columns 13 to 18,
    // and the error points at its end. In the last case the first object ends at column 90, so the
    // NUL at 91 is reported and the object behind it does not count.
    std::vector<Case> cases = {
        {R"({"name":"a","version":"1.0.0","runtime":"docker","entrypoint":"x","capabilities":["a.b"]})",
         "invalid component manifest: unknown variant `docker`, expected `process`"},
        {R"({"name":"a","version":"1.0.0","runtime":"process","capabilities":["a.b"]})",
         "invalid component manifest: missing field `entrypoint`"},
        {R"({"name":"a","name":"b","version":"1.0.0","runtime":"process","entrypoint":"x","capabilities":["a.b"]})",
         "invalid component manifest: duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","version":"1.0.0","runtime":"process","entrypoint":"x","capabilities":["a.b"],"actions":null})",
         "invalid component manifest: invalid type: null, expected a sequence"},
        {std::string(R"({"name":"a","version":"1.0.0","runtime":"process","entrypoint":"x","capabilities":["a.b"]})") +
             std::string(1, '\0') + R"({"name":"b"})",
         "invalid component manifest: syntax error while parsing value - a NUL byte is not JSON at line 1 column 91"},
    };
    for (const auto& c : cases) {
        auto parsed = ComponentManifest::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().kind(), K::Json);
        EXPECT_EQ(parsed.error().message(), c.message);
    }
}

// The kind alone determines these messages, which is why an error can be built here without
// parsing anything. Kind Json is not in the list because its text depends on the input.
TEST(ManifestErrorMessages, AreTheFixedTexts) {
    std::vector<std::pair<K, std::string>> cases = {
        {K::InvalidName, "component name must use lowercase ASCII letters, digits, or hyphens"},
        {K::InvalidVersion, "component version must use MAJOR.MINOR.PATCH"},
        {K::UnsafeEntrypoint, "component entrypoint must be a safe relative path"},
        {K::InvalidCapabilities, "component capabilities must be unique namespace.action values"},
        {K::InvalidActions, "component actions must have unique valid names"},
        {K::InvalidToolRoutes, "component tool routes must be unique namespace.action values"},
        {K::UndeclaredActionCapability, "component action capability must be declared in capabilities"},
        {K::InvalidScopeArgument, "component action scope_argument must be a valid top-level argument name"},
    };
    for (const auto& [kind, message] : cases) EXPECT_EQ(ManifestError(kind).message(), message);
}

TEST(ComponentRegistry, RefusesASecondRecordOfTheSameName) {
    auto manifest = ComponentManifest::parse(base_manifest().dump());
    ASSERT_TRUE(manifest);
    ComponentRegistry registry;
    // On success the result wraps a reference to the stored record, hence the get() before its
    // manifest can be read.
    auto first = registry.register_component(*manifest);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get().manifest, *manifest);
    auto changed = *manifest;
    changed.version = "9.9.9";
    auto second = registry.register_component(changed);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "component files is already registered");
    EXPECT_EQ(registry.find("files")->manifest.version, "1.2.3");
}

}  // namespace
}  // namespace quarvel::component_runtime
