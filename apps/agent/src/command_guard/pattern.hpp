// The pattern form of a word, in which the command guard matches command names: the word's
// text after quote removal with every byte that was quoted or escaped preceded by a
// backslash. What is left unescaped is what bash still acts on after expansion: brace
// expansion, field splitting and globbing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::agent::command_guard {

// `bytes`, each escaped, appended to `out`.
void append_escaped(std::string& out, std::string_view bytes);
std::string escaped(std::string_view bytes);
// The text a pattern stands for, its escapes removed.
std::string unescape(std::string_view pattern);

// The last path component: after the last "/" or literal "\", so that both Unix paths and
// Windows-style names are checked by their program name.
std::string_view basename_of(std::string_view pattern);

// A glob pattern compiled once, so that matching it against every blocked name stays
// linear in its length.
struct GlobElement {
    enum class Kind { Char, Any, Star, Set };
    Kind kind = Kind::Char;
    char c = 0;
    std::string_view set;  // Set: the bracket body, negation included
};

// The elements of `pattern`, or nothing when it has no unescaped glob character.
std::optional<std::vector<GlobElement>> compile_glob(std::string_view pattern);

bool glob_matches(const std::vector<GlobElement>& elements, std::string_view name);

}  // namespace quarvel::agent::command_guard
