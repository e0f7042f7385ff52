#include <system_error>

#include "quarvel/testing/test_component.hpp"

namespace quarvel::testing {
namespace fs = std::filesystem;

fs::path test_component_program() { return QUARVEL_TEST_COMPONENT_PROGRAM; }

nlohmann::json test_component_manifest(const std::string& name) {
    return {{"name", name},
            {"version", "1.0.0"},
            {"runtime", "process"},
            {"entrypoint", "component"},
            {"capabilities", {"test.run"}},
            {"actions", {{{"name", "run"}, {"tool", "test.run"}, {"capability", "test.run"}}}}};
}

TestComponentRoot::TestComponentRoot() : temp_("quarvel-components"), root_(temp_.make_subdir("components")) {}

fs::path TestComponentRoot::install(const std::string& name, const nlohmann::json& behaviour,
                                    const std::optional<nlohmann::json>& manifest) const {
    nlohmann::json written = manifest ? *manifest : test_component_manifest(name);
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    // Only a relative entrypoint inside the directory gets the program; tests of unsafe
    // entrypoints place their own files.
    bool inside = written.contains("entrypoint") && written["entrypoint"].is_string();
    fs::path relative = inside ? fs::path(written["entrypoint"].get<std::string>()) : fs::path();
    for (const auto& piece : relative)
        if (piece == "..") inside = false;
    if (inside && !relative.empty() && relative.is_relative()) {
        fs::path entrypoint = dir / relative;
        fs::create_directories(entrypoint.parent_path());
        std::error_code ec;
        fs::create_hard_link(test_component_program(), entrypoint, ec);
        if (ec) fs::copy_file(test_component_program(), entrypoint, fs::copy_options::overwrite_existing);
    }
    write_file(dir / "component.json", written.dump(2));
    set_behaviour(name, behaviour);
    return dir;
}

void TestComponentRoot::set_behaviour(const std::string& name, const nlohmann::json& behaviour) const {
    write_file(root_ / name / "behaviour.json", behaviour.dump());
}

}  // namespace quarvel::testing
