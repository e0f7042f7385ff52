// The rows of the approvals page that show a held action's tool and arguments.
#include "console/held_action_view.hpp"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "console/page_security.hpp"
#include "quarvel/core/utf8.hpp"

namespace quarvel::agent {

namespace {

using json::Json;

// Shown first, in this order, when present: what runs, where, and on what.
constexpr std::array<std::string_view, 9> leading_arguments{"command", "argv",    "cwd",           "path", "project",
                                                            "target",  "content", "content_base64", "stdin"};

// What the page calls the arguments a person most needs to read; others go by their own name.
std::string_view label_for(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> labels{{
        {"command", "命令"},
        {"argv", "命令"},
        {"cwd", "工作目录"},
        {"path", "路径"},
        {"content", "内容"},
        {"content_base64", "内容"},
        {"stdin", "输入"},
        {"env", "环境变量"},
        {"project", "项目"},
        {"target", "目标"},
        {"paths", "文件"},
        {"message", "提交说明"},
        {"remote", "远端"},
        {"branch", "分支"},
    }};
    for (const auto& [key, label] : labels)
        if (key == name) return label;
    return name;
}

// Characters that move text around on screen, so that what is read is not what runs.
bool reorders_text(char32_t c) {
    return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A value as text: strings as they are, a list of strings as JSON (so word boundaries show),
// an object one "name=value" per line, anything else as JSON.
std::string value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object()) {
        std::string lines;
        for (const auto& [key, item] : value.items()) {
            if (!lines.empty()) lines += '\n';
            lines += key + "=" + (item.is_string() ? item.get<std::string>() : compact(item));
        }
        return lines;
    }
    return compact(value);
}

std::string size_text(std::size_t bytes) { return fmt::format("{} 字节", bytes); }

// The decoded length of base64 text, without checking it (the component does).
std::size_t base64_size(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    return text.size() * 3 / 4;
}

std::string row(std::string_view term, std::string_view value) {
    return fmt::format("<dt>{}</dt><dd>{}</dd>", local_html_escape(term), local_html_escape(value));
}

}  // namespace

std::string shown_value(std::string_view text, const HeldActionLimits& limits) {
    std::string shown;
    std::size_t chars = 0, lines = 1;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (chars == limits.max_chars) return shown + std::string(cut_mark);
        const std::size_t start = pos;
        const auto scalar = utf8::next_scalar(text, pos);
        if (!scalar) {
            shown += "\uFFFD";
        } else if (*scalar == '\n') {
            if (lines == limits.max_lines) return shown + std::string(cut_mark);
            ++lines;
            shown += '\n';
        } else if ((*scalar < 0x20 && *scalar != '\t') || *scalar == 0x7F) {
            shown += fmt::format("\\x{:02x}", static_cast<unsigned>(*scalar));
        } else if (reorders_text(*scalar)) {
            shown += fmt::format("\\u{:04x}", static_cast<unsigned>(*scalar));
        } else {
            shown.append(text.substr(start, pos - start));
        }
        ++chars;
    }
    return shown;
}

std::string held_action_rows(const HeldAction& action, const HeldActionLimits& limits) {
    std::string rows = row("工具", shown_value(action.tool, limits));
    if (!action.arguments.is_object()) {
        if (!action.arguments.is_null()) rows += row("参数", shown_value(compact(action.arguments), limits));
        return rows;
    }

    std::vector<std::string_view> order;
    for (auto name : leading_arguments)
        if (action.arguments.contains(name)) order.push_back(name);
    for (const auto& [key, value] : action.arguments.items()) {
        bool leading = false;
        for (auto name : leading_arguments) leading = leading || name == key;
        if (!leading) order.push_back(key);
    }

    std::size_t shown = 0;
    for (auto name : order) {
        if (shown == limits.max_arguments) {
            rows += row("…", fmt::format("另有 {} 项参数未显示", order.size() - shown));
            break;
        }
        ++shown;
        const Json& value = action.arguments.at(std::string(name));
        // A written content's size comes first: its text is shown only in part.
        if ((name == "content" || name == "stdin") && value.is_string())
            rows += row("大小", size_text(value.get_ref<const std::string&>().size()));
        if (name == "content_base64" && value.is_string())
            rows += row("大小", size_text(base64_size(value.get_ref<const std::string&>())));
        // A name the page has no label for is the Gateway's text: cut it like any value.
        rows += row(shown_value(label_for(name), {limits.max_name_chars, 1}), shown_value(value_text(value), limits));
    }
    return rows;
}

}  // namespace quarvel::agent
