// Installs the test component program into a temporary component root with a real
// manifest, in one line:
//
//   quarvel::testing::TestComponentRoot components;
//   auto dir = components.install("files", {{"respond", "error"}, {"error", {...}}});
//
// The program's behaviour is the JSON written to "behaviour.json" beside it (see
// tests/support/component/program/test_component_main.cpp for every field).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::testing {

// The built test component executable.
std::filesystem::path test_component_program();

// A valid manifest for `name`: version "1.0.0", runtime "process", entrypoint "component",
// capability "test.run" and one action "run" with the tool route "test.run".
nlohmann::json test_component_manifest(const std::string& name);

class TestComponentRoot {
public:
    TestComponentRoot();

    // The component root, <temp>/components (exists, initially empty).
    const std::filesystem::path& root() const { return root_; }
    // A scratch path outside the root, for pid files and the like.
    std::filesystem::path scratch(const std::string& relative) const { return temp_ / relative; }

    // Creates <root>/<name>/, places the program at the manifest's entrypoint (hard link, or
    // copy across file systems), writes "component.json" (`manifest`, default
    // test_component_manifest(name)) and "behaviour.json". Returns the component directory.
    std::filesystem::path install(const std::string& name, const nlohmann::json& behaviour = nlohmann::json::object(),
                                  const std::optional<nlohmann::json>& manifest = std::nullopt) const;

    // Rewrites "behaviour.json" of an installed component.
    void set_behaviour(const std::string& name, const nlohmann::json& behaviour) const;

private:
    TempDir temp_;
    std::filesystem::path root_;
};

}  // namespace quarvel::testing
