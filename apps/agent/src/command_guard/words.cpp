// The shape of assignment words, and the plain text of a word read before expansion.
#include "command_guard/words.hpp"

namespace quarvel::agent::command_guard {

// Returns the index of the "=" itself, past any subscript and "+": for "a[1]+=x" it is 5. An empty
// word, a leading digit or an unclosed "[" gives npos.
std::size_t assignment_equals(std::string_view word) {
    if (word.empty() || is_ascii_digit(word[0])) return std::string_view::npos;
    std::size_t at = 0;
    while (at < word.size() && is_name_char(word[at])) ++at;
    if (at == 0) return std::string_view::npos;
    if (at < word.size() && word[at] == '[') {
        auto close = word.find(']', at);
        if (close == std::string_view::npos) return std::string_view::npos;
        at = close + 1;
    }
    if (at < word.size() && word[at] == '+') ++at;
    return at < word.size() && word[at] == '=' ? at : std::string_view::npos;
}

bool is_assignment_word(std::string_view word) { return assignment_equals(word) != std::string_view::npos; }

// Takes the leading name characters without checking that an "=" follows, so callers should know
// that `word` is an assignment. The result is a view into `word`.
std::string_view assigned_name(std::string_view word) {
    std::size_t at = 0;
    while (at < word.size() && is_name_char(word[at])) ++at;
    return word.substr(0, at);
}

std::string text_of(const Word& word) {
    std::string out;
    for (const auto& part : word.parts)
        if (part.kind == Part::Kind::Text) out += unescape(part.text);
    return out;
}

// Only `raw` is filled in. `text` stays empty, and text_of passes over the part because of its
// kind.
Part opaque(std::string_view raw) {
    Part part;
    part.kind = Part::Kind::Opaque;
    part.raw = raw;
    return part;
}

}  // namespace quarvel::agent::command_guard
