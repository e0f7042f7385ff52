// The manual pages against the programs: every command and option of the usage texts and every
// environment variable the agent reads is named on its page, and man renders each page
// without a warning (what lintian checks in the package).
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.hpp"
#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

const std::filesystem::path source_dir = QUARVEL_SOURCE_DIR;

std::string source(const std::filesystem::path& relative) {
    auto text = testing::read_file(source_dir / relative);
    EXPECT_FALSE(text.empty()) << relative;
    return text;
}

// The page as a reader sees its words: roff's escaped hyphens plain, font changes gone, and
// font macros (".B", ".BI", ...) with their quotes taken off the lines they start.
std::string page_words(const std::filesystem::path& relative) {
    auto text = source(relative);
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    const std::regex font_macro(R"(^\.(B|I|BI|BR|IB|IR|RB|RI) )");
    std::string words;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (std::regex_search(line, font_macro)) {
            line = std::regex_replace(line, font_macro, "");
            std::erase(line, '"');
        }
        words += line + "\n";
        start = end + 1;
    }
    return words;
}

// One section of the page, from its .SH line to the next.
std::string section(const std::string& page, const std::string& name) {
    const auto start = page.find("\n.SH " + name + "\n");
    if (start == std::string::npos) return "";
    const auto end = page.find("\n.SH ", start + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The command words and options of usage lines "  PROGRAM words...": each line's leading
// lower-case words (the command) joined by spaces, and every "--option" on it.
struct Usage {
    std::vector<std::string> commands;
    std::set<std::string> options;
};

Usage read_usage(const std::string& text, const std::string& line_prefix) {
    Usage usage;
    const std::regex word(R"([A-Za-z0-9.<>_|:\-]+)");
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with(line_prefix)) continue;
        std::string command;
        bool in_command = true;
        const auto rest = line.substr(line_prefix.size());
        for (std::sregex_iterator it(rest.begin(), rest.end(), word), last; it != last; ++it) {
            const std::string w = it->str();
            if (w.starts_with("--")) usage.options.insert(w);
            const bool plain = std::regex_match(w, std::regex("[a-z][a-z-]*"));
            if (in_command && (plain || (command.empty() && w.starts_with("--")))) {
                command += (command.empty() ? "" : " ") + w;
                if (w.starts_with("--")) in_command = false;
            } else {
                in_command = false;
            }
        }
        if (!command.empty()) usage.commands.push_back(command);
    }
    return usage;
}

TEST(ManualPages, TheAgentsPageNamesEveryCommandAndOption) {
    const auto page = page_words("docs/man/quarvel-agent.1");
    const auto synopsis = section(page, "SYNOPSIS");
    const auto usage = read_usage(std::string(usage_text), "  quarvel-agent ");
    EXPECT_EQ(usage.commands.size(), 5u) << "the usage text no longer reads as expected";
    for (const auto& command : usage.commands) {
        SCOPED_TRACE(command);
        // Each on a synopsis line of its own.
        EXPECT_NE(synopsis.find("\nquarvel-agent " + command), std::string::npos);
    }
    EXPECT_FALSE(usage.options.empty());
    for (const auto& option : usage.options) {
        SCOPED_TRACE(option);
        EXPECT_NE(synopsis.find(option), std::string::npos);
        EXPECT_NE(section(page, "COMMANDS").find(option), std::string::npos);
    }
}

TEST(ManualPages, TheAgentsPageNamesEveryEnvironmentVariable) {
    // The settings and the proxy variables are the agent's only readers of the environment.
    const std::regex read(R"re((?:env_[a-z_]+|environment_bytes)\("([A-Za-z][A-Za-z0-9_]*)"\))re");
    std::set<std::string> variables;
    for (const char* file : {"apps/agent/src/config/settings.cpp", "apps/agent/src/config/proxy_environment.cpp"}) {
        const auto text = source(file);
        for (std::sregex_iterator it(text.begin(), text.end(), read), last; it != last; ++it)
            variables.insert((*it)[1]);
    }
    EXPECT_GE(variables.size(), 17u) << "the settings no longer read as expected";
    const auto environment = section(page_words("docs/man/quarvel-agent.1"), "ENVIRONMENT");
    for (const auto& variable : variables) {
        SCOPED_TRACE(variable);
        EXPECT_TRUE(std::regex_search(environment, std::regex("\\b" + variable + "\\b")));
    }
}

TEST(ManualPages, TheGatewaysPageNamesEveryCommandAndOption) {
    // The Gateway's usage text, as its command line prints it.
    const auto cli = source("apps/gateway/src/gateway/cli.cpp");
    const auto open = cli.find("Commands:\n");
    ASSERT_NE(open, std::string::npos);
    const auto usage = read_usage(cli.substr(open, cli.find("\n\n", open) - open), "  ");
    EXPECT_GE(usage.commands.size(), 12u) << "the Gateway's usage text no longer reads as expected";
    const auto commands = section(page_words("docs/man/quarvel-gateway.1"), "COMMANDS");
    for (const auto& command : usage.commands) {
        SCOPED_TRACE(command);
        EXPECT_NE(commands.find("\n" + command), std::string::npos);
    }
    for (const auto& option : usage.options) {
        SCOPED_TRACE(option);
        EXPECT_NE(commands.find(option), std::string::npos);
    }
}

TEST(ManualPages, ManRendersEachPageWithoutAWarning) {
    for (const char* page : {"docs/man/quarvel-agent.1", "docs/man/quarvel-gateway.1"}) {
        SCOPED_TRACE(page);
        testing::ProcessOptions options;
        options.set_env = {{"LC_ALL", "C.UTF-8"}, {"MANWIDTH", "80"}};
        // lintian's own call: warnings on, UTF-8 input, formatted but not displayed.
        const auto result = testing::run_process(
            "/usr/bin/man", {"--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", (source_dir / page).string()}, options);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(result.out.empty());
    }
}

}  // namespace
}  // namespace quarvel::agent
