// The write fence on real child processes: a shell started as the component runs each case's
// command, and the files it leaves, or does not, show what the kernel let through.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "quarvel/component_runtime/process.hpp"
#include "quarvel/component_runtime/write_fence.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "quarvel/testing/test_component.hpp"

namespace quarvel::component_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The second number is the errno reported beside an ABI of 0, and it ends up in the error text:
// ENOSYS reads "Function not implemented (os error 38)", EOPNOTSUPP below "Operation not supported
// (os error 95)".
LandlockSupport no_landlock() { return {0, ENOSYS}; }
LandlockSupport landlock_turned_off() { return {0, EOPNOTSUPP}; }

// Runs `command` with `sh -c` as a component below its keeper, `fence` or none, and returns
// what it printed (standard error joined to its output) followed by "exit=N".
class FenceTest : public ::testing::Test {
protected:
    // The writable and the forbidden directory are siblings, so a fence around one does not take
    // in the other. Each TEST_F gets a new fixture, but the cases looped over inside one test
    // share these files.
    FenceTest() {
        fs::create_directories(inside);
        fs::create_directories(outside);
        testing::write_file(outside / "victim", "keep me");
        // The command travels in an environment variable, so its quotes need no escaping here.
        // Standard error is joined first, for the inner shell to inherit. The command gets a shell
        // of its own so that this one can still print the status after the command calls exit.
        testing::write_file(program, "#!/bin/sh\nexec 2>&1\nsh -c \"$FENCE_COMMAND\"\necho \"exit=$?\"\n");
        fs::permissions(program, fs::perms::owner_all);
    }

    // When `started` is false only `error` has a meaning; otherwise `output` holds what was read
    // before end of file or the deadline.
    struct Run {
        bool started = false;
        SpawnError error;
        std::string output;
    };

    Run run(const std::string& command, const std::optional<WriteFence>& fence) {
        Run result;
        auto child = spawn_component(program, temp.path(), {{"FENCE_COMMAND", command}}, {}, fence);
        if (!child) {
            result.error = child.error();
            return result;
        }
        result.started = true;
        ::close(child->stdin_fd);
        char buffer[4096];
        // Each poll waits at most a second, so a child that prints nothing is given up after about
        // 21 seconds.
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            pollfd out{child->stdout_fd, POLLIN, 0};
            if (::poll(&out, 1, 1000) <= 0) continue;
            const ssize_t n = ::read(child->stdout_fd, buffer, sizeof buffer);
            // Zero is end of file, which comes only once the last process holding the other end
            // has closed it, so a grandchild that inherited the output is waited for too.
            if (n <= 0) break;
            result.output.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(child->life_fd);
        // Only a wait cut short by a signal is repeated; any other failure ends the loop.
        while (::waitpid(child->keeper_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(child->stdout_fd);
        ::close(child->status_fd);
        return result;
    }

    WriteFence fence() const { return WriteFence{{inside}}; }

    // Declared first because the paths below are built from it, and members are initialised in
    // this order.
    testing::TempDir temp;
    const fs::path inside = temp / "inside";
    const fs::path outside = temp / "outside";
    const fs::path program = temp / "run";
};

// A macro rather than a function: GTEST_SKIP returns from the function it stands in, which has to
// be the test body itself.
#define REQUIRE_LANDLOCK()                                                                              \
    do {                                                                                                \
        const auto support = probe_landlock();                                                          \
        if (support.abi < 1)                                                                            \
            GTEST_SKIP() << "this kernel offers no Landlock (errno " << support.error                  \
                         << "): the real fence cannot be tested here; the probe seam tests still run"; \
    } while (0)

// Run as root, this also shows that the superuser's powers do not override the fence.
TEST_F(FenceTest, KernelRefusesEveryWriteOutsideWhateverTheCommandLooksLike) {
    REQUIRE_LANDLOCK();
    // The paths go into the commands unquoted, so the temporary directory's path must hold no
    // spaces or shell characters.
    const std::string in = inside.string(), out = outside.string();
    struct Case {
        const char* name;
        std::string command;
        fs::path absent;  // what the command must not have made, when anything
    };
    // In each command the step that must fail comes last, so its status is the one printed. The
    // hidden remove spells rm by a substitution that the shell resolves only when it runs; setsid
    // -w waits for the detached shell and passes its status on.
    const std::vector<Case> refused = {
        {"create", "echo x > " + out + "/new", outside / "new"},
        {"append to an existing file", "echo x >> " + out + "/victim", {}},
        {"truncate", ": > " + out + "/victim", {}},
        {"remove, the command hidden from the guard", "$(printf rm) -f " + out + "/victim", {}},
        {"make a directory", "mkdir " + out + "/dir", outside / "dir"},
        {"make a symbolic link", "ln -s /etc/passwd " + out + "/link", outside / "link"},
        {"move a file out of the root", "echo x > " + in + "/moved && mv " + in + "/moved " + out + "/moved",
         outside / "moved"},
        {"a script written into the root and run from there",
         "printf '#!/bin/sh\\necho x > " + out + "/script\\n' > " + in + "/s.sh && chmod +x " + in + "/s.sh && " +
             in + "/s.sh",
         outside / "script"},
        {"a detached grandchild in a session of its own", "setsid -w sh -c 'echo x > " + out + "/detached'",
         outside / "detached"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto result = run(c.command, fence());
        ASSERT_TRUE(result.started) << result.error.text;
        // Tells a refusal from a failure of another kind: a missing tool would also give a status
        // other than 0 and leave the files as they were.
        EXPECT_NE(result.output.find("Permission denied"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("exit=0"), std::string::npos) << result.output;
        if (!c.absent.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(c.absent))) << c.absent;
        }
        // A successful append would make this "keep mex" and a newline, a truncation an empty
        // string.
        EXPECT_EQ(testing::read_file(outside / "victim"), "keep me");
    }
}

TEST_F(FenceTest, WritesInsideTheRootsAndToTheCommonDevicesStillWork) {
    REQUIRE_LANDLOCK();
    const std::string in = inside.string();
    struct Case {
        const char* name;
        std::string command;
        std::string expected;  // in the output besides "exit=0"
    };
    // The && chains make "exit=0" stand for all the steps. Where the kernel refuses a rename
    // between directories with EXDEV, mv copies the file and removes the old one, so that case
    // tests the result, not the system call.
    const std::vector<Case> allowed = {
        {"create, change and remove", "echo a > " + in + "/f && echo b >> " + in + "/f && cat " + in + "/f && rm " +
                                          in + "/f",
         "a\nb\n"},
        {"directories, links and a rename across them",
         "mkdir -p " + in + "/d/e && echo x > " + in + "/d/f && mv " + in + "/d/f " + in + "/d/e/f && ln -s f " + in +
             "/d/e/l && cat " + in + "/d/e/l",
         "x\n"},
        {"a script written into the root writes beside itself",
         "printf '#!/bin/sh\\necho s > " + in + "/by-script\\n' > " + in + "/s.sh && chmod +x " + in + "/s.sh && " +
             in + "/s.sh && cat " + in + "/by-script",
         "s\n"},
        {"/dev/null, /dev/zero", "echo x > /dev/null && head -c 3 /dev/zero > /dev/null && echo fine", "fine\n"},
        {"no new privileges", "grep NoNewPrivs /proc/self/status", "NoNewPrivs:\t1\n"},
    };
    for (const auto& c : allowed) {
        SCOPED_TRACE(c.name);
        auto result = run(c.command, fence());
        ASSERT_TRUE(result.started) << result.error.text;
        // The whole output is compared, so a stray error message fails the case even when the
        // status is 0.
        EXPECT_EQ(result.output, c.expected + "exit=0\n");
    }
}

TEST_F(FenceTest, WithoutAFenceNothingChanges) {
    // Processes inherit this flag over fork and exec, so the expected 0 holds only when the test
    // process itself runs without it.
    auto result = run("echo x > " + outside.string() + "/new && grep NoNewPrivs /proc/self/status", std::nullopt);
    ASSERT_TRUE(result.started) << result.error.text;
    EXPECT_EQ(result.output, "NoNewPrivs:\t0\nexit=0\n");
    EXPECT_EQ(testing::read_file(outside / "new"), "x\n");
}

// Fails closed: no fence, no command. Runs on every kernel (the probe is the seam).
TEST_F(FenceTest, AFenceThatCannotBePutOnStartsNothing) {
    struct Case {
        const char* name;
        WriteFence fence;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"kernel without Landlock", WriteFence{{inside}, no_landlock},
         "the kernel offers no Landlock: Function not implemented (os error 38)"},
        {"Landlock turned off at boot", WriteFence{{inside}, landlock_turned_off},
         "the kernel offers no Landlock: Operation not supported (os error 95)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The target lies in the writable root, where a fence that was put on would allow it, so
        // its absence shows that the command did not run.
        auto result = run("echo ran > " + inside.string() + "/ran", c.fence);
        EXPECT_FALSE(result.started);
        EXPECT_TRUE(result.error.fence);
        EXPECT_EQ(result.error.text, c.error);
        EXPECT_FALSE(fs::exists(inside / "ran"));
    }
}

TEST_F(FenceTest, AWritableDirectoryThatIsGoneStartsNothing) {
    REQUIRE_LANDLOCK();
    // One missing directory is enough to refuse the start, although the other exists; the fence is
    // not narrowed to the directories that could be opened.
    auto result = run("echo ran > " + inside.string() + "/ran", WriteFence{{inside, temp / "gone"}});
    EXPECT_FALSE(result.started);
    EXPECT_TRUE(result.error.fence);
    EXPECT_EQ(result.error.text,
              "open writable directory " + (temp / "gone").string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(inside / "ran"));
}

TEST(ComponentProcessFence, AFenceThatCannotBePutOnIsItsOwnError) {
    testing::TestComponentRoot components;
    const fs::path dir = components.install("files");
    auto manifest = ComponentManifest::parse(testing::read_file(dir / "component.json"));
    ASSERT_TRUE(manifest);
    // The same refusal seen through the manifest interface: the fence's text gains the prefix
    // "write fence unavailable: " and a kind of its own. The fixed probe keeps the result the same
    // on any kernel.
    auto process = ComponentProcess::spawn_from_manifest_with_env(dir, *manifest, {}, {},
                                                                  WriteFence{{components.root()}, no_landlock});
    ASSERT_FALSE(process);
    EXPECT_EQ(process.error().kind(), ProcessHostError::Kind::WriteFence);
    EXPECT_EQ(process.error().message(),
              "write fence unavailable: the kernel offers no Landlock: Function not implemented (os error 38)");
}

}  // namespace
}  // namespace quarvel::component_runtime
