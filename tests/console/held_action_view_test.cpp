// What the approvals page shows of a held action: the rows for each kind of tool, escaping,
// and the cut of long values with its visible mark.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/held_action_view.hpp"

namespace quarvel::agent {
namespace {

using json::Json;

// Pins the HTML rows that describe a held action and the shortening of single values.
// held_action_rows puts the tool name first, then the arguments with a known label, then the
// others under their own escaped names. The first test compares its whole output, so an extra,
// missing or moved row fails. The second checks shown_value on its own, then the limit on the
// number of rows.
TEST(HeldActionView, RowsForEachKindOfTool) {
    struct Case {
        const char* name;
        HeldAction action;
        std::string rows;
    };
    const std::string lines8 = "line 1\nline 2\nline 3\n<script>alert(1)</script>\nline 5\nline 6\nline 7\nline 8\n";
    const std::vector<Case> cases = {
        {"command and working directory first, other arguments after",
         {"process.exec", Json{{"timeout_ms", 5000}, {"cwd", "/srv/app"}, {"command", "make -j4 test"}}},
         "<dt>工具</dt><dd>process.exec</dd><dt>命令</dt><dd>make -j4 test</dd><dt>工作目录</dt><dd>/srv/app</dd>"
         "<dt>timeout_ms</dt><dd>5000</dd>"},
        {"argv keeps its word boundaries, env one variable a line",
         {"process.start", Json{{"argv", {"/bin/echo", "a b", "c"}}, {"env", {{"A", "1"}, {"B", "x y"}}}}},
         "<dt>工具</dt><dd>process.start</dd><dt>命令</dt><dd>[&quot;/bin/echo&quot;,&quot;a b&quot;,&quot;c&quot;]</dd>"
         "<dt>环境变量</dt><dd>A=1\nB=x y</dd>"},
        {"a write: its path, its size, then its first five lines escaped and cut",
         {"fs.write", Json{{"path", "/srv/app/config.toml"}, {"content", lines8}}},
         "<dt>工具</dt><dd>fs.write</dd><dt>路径</dt><dd>/srv/app/config.toml</dd><dt>大小</dt><dd>" +
             std::to_string(lines8.size()) +
             " 字节</dd><dt>内容</dt><dd>line 1\nline 2\nline 3\n&lt;script&gt;alert(1)&lt;/script&gt;\nline 5…</dd>"},
        {"base64 content by its decoded size",
         {"fs.write", Json{{"path", "/srv/a.bin"}, {"content_base64", "AAEC/w=="}}},
         "<dt>工具</dt><dd>fs.write</dd><dt>路径</dt><dd>/srv/a.bin</dd><dt>大小</dt><dd>4 字节</dd>"
         "<dt>内容</dt><dd>AAEC/w==</dd>"},
        {"git commit", {"git.commit", Json{{"project", "/srv/app"}, {"message", "Fix \"it\" & more"}}},
         "<dt>工具</dt><dd>git.commit</dd><dt>项目</dt><dd>/srv/app</dd>"
         "<dt>提交说明</dt><dd>Fix &quot;it&quot; &amp; more</dd>"},
        {"a name without a label is shown as given, escaped",
         {"ssh.exec", Json{{"target", "deploy@web-1"}, {"<b>", true}}},
         "<dt>工具</dt><dd>ssh.exec</dd><dt>目标</dt><dd>deploy@web-1</dd><dt>&lt;b&gt;</dt><dd>true</dd>"},
        {"no arguments", {"process.list", Json::object()}, "<dt>工具</dt><dd>process.list</dd>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(held_action_rows(c.action), c.rows);
    }
}

TEST(HeldActionView, ValuesAreCutWithAVisibleMarkAndHideNothingOnScreen) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // Each of these characters takes three bytes in UTF-8. A cut at 200 bytes would fall inside
    // the 67th character, while the cut at 200 characters keeps 600 whole bytes.
    std::string wide;
    for (int i = 0; i < 250; ++i) wide += "审";
    std::string wide_cut;
    for (int i = 0; i < 200; ++i) wide_cut += "审";
    // A value is cut at 200 characters or five lines, and the mark is added only when something
    // was left out. Tabs and line feeds stay as they are. Carriage return, escape, delete and the
    // direction override become visible text, because they could make a command look different
    // from what would run.
    const std::vector<Case> cases = {
        {"short", "ls -l", "ls -l"},
        {"exactly 200 characters", std::string(200, 'a'), std::string(200, 'a')},
        {"201 characters", std::string(201, 'a'), std::string(200, 'a') + "…"},
        {"counted in characters, never cut inside one", wide, wide_cut + "…"},
        {"five lines", "1\n2\n3\n4\n5", "1\n2\n3\n4\n5"},
        {"six lines", "1\n2\n3\n4\n5\n6", "1\n2\n3\n4\n5…"},
        {"control characters as escapes", "rm\r-rf\x1b[2K\x7f\tx", "rm\\x0d-rf\\x1b[2K\\x7f\tx"},
        {"text reordering as escapes", "ls \u202e#txt.exe", "ls \\u202e#txt.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown_value(c.text), c.shown);
    }

    // Past the row limit, one row says how many more there are.
    Json many = Json::object();
    // Counting from 100 gives every name three digits, a100 to a129, so sorting by name and by
    // number agree.
    for (int i = 0; i < 30; ++i) many["a" + std::to_string(100 + i)] = i;
    const auto rows = held_action_rows({"x.tool", many});
    // The arguments a100 to a123 get a row, which is 24 of the 30. The closing row therefore
    // reports 6.
    EXPECT_NE(rows.find("<dt>a123</dt><dd>23</dd>"), std::string::npos);
    EXPECT_EQ(rows.find("<dt>a124</dt>"), std::string::npos);
    EXPECT_TRUE(rows.ends_with("<dt>…</dt><dd>另有 6 项参数未显示</dd>")) << rows;
}

}  // namespace
}  // namespace quarvel::agent
