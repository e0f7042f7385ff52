#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "config/timing.hpp"
#include "quarvel/testing/env_guard.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "state/enrollment_state.hpp"
#include "state/state_dir.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const EnrollmentState sample{"dev-1", "cred-1", "https://vavu.quarvel.example", "3.1.37"};

TEST(EnrollmentRecord, StoresTheExactPrettyFormPrivatelyAndWithoutLeftovers) {
    TempDir dir;
    auto path = dir / "enrollment.json";
    EnrollmentState state{"dev \"1\"\n", "cred/1", "https://vavu.quarvel.example", "3.1.37"};
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(store_state(path, state));

    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"device_id\": \"dev \\\"1\\\"\\n\",\n"
              "  \"credential_id\": \"cred/1\",\n"
              "  \"gateway\": \"https://vavu.quarvel.example\",\n"
              "  \"agent_version\": \"3.1.37\"\n"
              "}\n");
    EXPECT_EQ(file_mode(path), 0600u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"enrollment.json"});

    auto loaded = load_enrollment(path);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, state);
}

TEST(EnrollmentRecord, LeftoverTemporaryFileWithWideModeEndsPrivate) {
    TempDir dir;
    auto path = dir / "enrollment.json";
    write_file(dir / "enrollment.json.vavu", "garbage that is longer than the record will be ..........");
    ASSERT_EQ(::chmod((dir / "enrollment.json.vavu").c_str(), 0644), 0);
    ASSERT_TRUE(store_state(path, sample));
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_FALSE(fs::exists(dir / "enrollment.json.vavu"));
    auto loaded = load_enrollment(path);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(**loaded, sample);
}

TEST(EnrollmentRecord, FailedWriteLeavesThePreviousRecord) {
    struct Case {
        const char* name;
        bool link;  // a symbolic link at the temporary name instead of a directory
        std::string error;
    };
    const std::vector<Case> cases = {
        {"temporary name is a directory", false, "create enrollment state: Is a directory (os error 21)"},
        // Following the link would truncate its target and write the record there.
        {"temporary name is a symbolic link", true,
         "create enrollment state: Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir / "enrollment.json";
        ASSERT_TRUE(store_state(path, sample));
        auto before = read_file(path);
        write_file(dir / "elsewhere", "unrelated");
        if (c.link) fs::create_symlink(dir / "elsewhere", dir / "enrollment.json.vavu");
        else fs::create_directory(dir / "enrollment.json.vavu");
        auto stored = store_state(path, EnrollmentState{"other", "c", "g", "v"});
        ASSERT_FALSE(stored) << c.name;
        EXPECT_EQ(stored.error(), c.error) << c.name;
        EXPECT_EQ(read_file(path), before) << c.name;
        EXPECT_EQ(read_file(dir / "elsewhere"), "unrelated") << c.name;
    }
}

TEST(EnrollmentRecord, LoadDistinguishesAbsentFromBroken) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nothing: no file
        std::string error_prefix;             // "" means it loads
        std::string error_part = {};
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, ""},
        {"extra field", R"({"device_id":"d","credential_id":"c","gateway":"g","agent_version":"v","x":1})", ""},
        {"empty", "", "decode enrollment state: "},
        {"missing credential", R"({"device_id":"d","gateway":"g","agent_version":"v"})",
         "decode enrollment state: ", "missing field `credential_id`"},
        {"duplicate field", R"({"device_id":"d","device_id":"e","credential_id":"c","gateway":"g","agent_version":"v"})",
         "decode enrollment state: ", "duplicate field `device_id`"},
        {"wrong type", R"({"device_id":1,"credential_id":"c","gateway":"g","agent_version":"v"})",
         "decode enrollment state: ", "invalid type"},
        {"not UTF-8", "{\"device_id\":\"\xff\"}", "read enrollment state: "},
        // What follows the NUL would otherwise go unread, its duplicate key unnoticed.
        {"NUL byte", std::string(R"({"device_id":"d","credential_id":"c","gateway":"g","agent_version":"v"})") +
                         std::string(1, '\0') + R"(,"device_id":"e"})",
         "decode enrollment state: ", "a NUL byte is not JSON at line 1 column 72"},
    };
    for (const auto& c : cases) {
        auto path = dir / (std::string(c.name) + ".json");
        if (c.content) write_file(path, *c.content);
        auto loaded = load_enrollment(path);
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
            EXPECT_EQ(loaded->has_value(), c.content.has_value()) << c.name;
        } else {
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ(loaded.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << loaded.error();
            EXPECT_NE(loaded.error().find(c.error_part), std::string::npos) << c.name << ": " << loaded.error();
        }
    }
    // A directory in place of the file is a read error, not "not enrolled".
    auto loaded = load_enrollment(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "read enrollment state: Is a directory (os error 21)");
}

TEST(EnrollmentRecord, RefreshStripsTrailingSlashesAndUpdatesTheVersion) {
    EnrollmentState state = sample;
    EXPECT_FALSE(refresh_runtime_enrollment(state, "https://vavu.quarvel.example"));
    EXPECT_EQ(state, sample);
    EXPECT_FALSE(refresh_runtime_enrollment(state, "https://vavu.quarvel.example///"));
    EXPECT_EQ(state, sample);

    state.gateway = "https://old.example";
    state.agent_version = "3.0.0";
    EXPECT_TRUE(refresh_runtime_enrollment(state, "https://vavu.quarvel.example///"));
    EXPECT_EQ(state, sample);
}

TEST(StateDirectory, IsCreatedWithParentsAndMadePrivate) {
    TempDir dir;
    auto state = dir / "a/quarvel-next/agent";
    ASSERT_TRUE(prepare_agent_state_dir(state));
    EXPECT_EQ(file_mode(state), 0700u);
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    ASSERT_TRUE(prepare_agent_state_dir(state));  // existing is fine, and is secured again
    EXPECT_EQ(file_mode(state), 0700u);

    write_file(dir / "file", "x");
    auto under_file = prepare_agent_state_dir(dir / "file/agent");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().rfind("create Agent state: ", 0), 0u) << under_file.error();
}

TEST(StateDirectory, DefaultsToARelativePathWhenUnset) {
    testing::EnvGuard env;
    env.unset("QUARVEL_VAVU_AGENT_STATE_DIR");
    EXPECT_EQ(agent_state_dir(Settings::from_environment()), fs::path("state/quarvel-next-agent"));
    env.set("QUARVEL_VAVU_AGENT_STATE_DIR", "/x/quarvel-next/\xff");  // paths need not be UTF-8
    EXPECT_EQ(agent_state_dir(Settings::from_environment()), fs::path("/x/quarvel-next/\xff"));
}

TEST(Clock, NowMillisIsTheWallClockInMilliseconds) {
    using namespace std::chrono;
    auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    auto now = quarvel::agent::system_clock()->now_millis();
    auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(now, static_cast<std::uint64_t>(before));
    EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace quarvel::agent
