// The pattern form of words (quoted bytes escaped) and the glob matching of command names.
#include "command_guard/pattern.hpp"

#include "command_guard/words.hpp"

namespace quarvel::agent::command_guard {

// Escapes byte by byte, not character by character, so a multi-byte UTF-8 character gets one
// backslash per byte: "rm" becomes "\r\m". unescape undoes this the same way.
void append_escaped(std::string& out, std::string_view bytes) {
    for (char c : bytes) {
        out.push_back('\\');
        out.push_back(c);
    }
}

std::string escaped(std::string_view bytes) {
    std::string out;
    append_escaped(out, bytes);
    return out;
}

// Drops each backslash that has a byte after it and keeps that byte, whatever it is. A lone
// backslash at the very end has nothing to escape and stays in the result.
std::string unescape(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
        out.push_back(pattern[i]);
    }
    return out;
}

// The result is a view into `pattern` with its escapes still in place: "/bin/r\m" gives "r\m". A
// pattern that ends in a separator gives an empty view.
std::string_view basename_of(std::string_view pattern) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            ++i;
            // A literal backslash takes two bytes here, an escape and the backslash itself, so the
            // name starts after the pair. A quoted "/" separates path components just as a bare
            // one does. Any other escaped byte is stepped over as a pair.
            if (pattern[i] == '\\' || pattern[i] == '/') start = i + 1;
        } else if (pattern[i] == '/') {
            start = i + 1;
        }
    }
    return pattern.substr(start);
}

namespace {

bool in_class(std::string_view name, char c) {
    auto u = static_cast<unsigned char>(c);
    if (name == "alpha") return is_ascii_letter(u);
    if (name == "digit") return is_ascii_digit(u);
    if (name == "alnum") return is_ascii_letter(u) || is_ascii_digit(u);
    if (name == "lower") return u >= 'a' && u <= 'z';
    if (name == "upper") return u >= 'A' && u <= 'Z';
    if (name == "space" || name == "blank") return c == ' ' || c == '\t';
    return true;  // other classes: assume they match, which only blocks more
}

// `set` is the bracket body without its outer brackets, as compile_glob stores it. Items are
// tested one after another, and a leading "!" or "^" inverts the final answer.
bool set_matches(std::string_view set, char c) {
    bool negate = !set.empty() && (set[0] == '!' || set[0] == '^');
    bool found = false;
    for (std::size_t i = negate ? 1 : 0; i < set.size();) {
        if (set.substr(i, 2) == "[:") {
            auto close = set.find(":]", i + 2);
            if (close != std::string_view::npos) {
                found = found || in_class(set.substr(i + 2, close - i - 2), c);
                i = close + 2;
                continue;
            }
        }
        // Reads one member and moves past it, dropping its escape. In "a\-z" the byte after "a" is
        // a backslash and not "-", so no range forms and the members are "a", "-" and "z".
        auto item = [&] {
            if (set[i] == '\\' && i + 1 < set.size()) ++i;
            return set[i++];
        };
        char low = item();
        char high = low;
        // A "-" makes a range only with a byte after it. In "a-" it is the last byte, so the next
        // round takes it as a plain member.
        if (i + 1 < set.size() && set[i] == '-') {
            ++i;
            high = item();
        }
        found = found || (c >= low && c <= high);
    }
    return found != negate;
}

}  // namespace

// Set elements hold views into `pattern`, so the text behind it must outlive the returned vector.
std::optional<std::vector<GlobElement>> compile_glob(std::string_view pattern) {
    std::vector<GlobElement> elements;
    bool glob = false;
    bool no_close_left = false;  // no "]" after some "[": every later "[" is literal too
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            elements.push_back({GlobElement::Kind::Char, pattern[++i], {}});
        } else if (c == '*') {
            glob = true;
            // A run of stars matches what one star does, so "a**b" compiles to three elements:
            // "a", Star, "b".
            if (elements.empty() || elements.back().kind != GlobElement::Kind::Star)
                elements.push_back({GlobElement::Kind::Star, 0, {}});
        } else if (c == '?') {
            glob = true;
            elements.push_back({GlobElement::Kind::Any, 0, {}});
        } else if (c == '[' && !no_close_left) {
            std::size_t j = i + 1;
            if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
            // A "]" directly after the opening, or after the negation, is a member and does not
            // close the set: "[]a]" has the body "]a".
            if (j < pattern.size() && pattern[j] == ']') ++j;
            while (j < pattern.size() && pattern[j] != ']') {
                if (pattern.substr(j, 2) == "[:") {
                    // The "]" that ends a class such as "[:digit:]" must not end the whole set.
                    // The search looks at 16 bytes at most, so repeated "[:" cannot each scan the
                    // rest of the pattern.
                    auto close = pattern.substr(j, 16).find(":]");
                    if (close != std::string_view::npos) {
                        j += close + 2;
                        continue;
                    }
                }
                // An escaped "]" does not close the set. The step of two may pass the end of the
                // pattern, which the ">=" test below allows for.
                j += pattern[j] == '\\' ? 2 : 1;
            }
            if (j >= pattern.size()) {
                // Without this flag, each "[" in a long row of unclosed ones would scan to the end
                // again.
                no_close_left = true;
                elements.push_back({GlobElement::Kind::Char, c, {}});
                continue;
            }
            glob = true;
            elements.push_back({GlobElement::Kind::Set, 0, pattern.substr(i + 1, j - i - 1)});
            i = j;
        } else {
            elements.push_back({GlobElement::Kind::Char, c, {}});
        }
    }
    if (!glob) return std::nullopt;
    return elements;
}

// Matches the whole name, byte by byte, and goes back only to the latest star when a byte does not
// fit. "r*m" against "rmm": the star first takes nothing and "m" fits the second byte, but one
// byte is left over, so the star takes that "m" and the last one fits.
bool glob_matches(const std::vector<GlobElement>& elements, std::string_view name) {
    std::size_t e = 0, n = 0, star = std::string_view::npos, mark = 0;
    auto one = [&](const GlobElement& element, char c) {
        switch (element.kind) {
            case GlobElement::Kind::Any: return true;
            case GlobElement::Kind::Set: return set_matches(element.set, c);
            default: return element.c == c;
        }
    };
    while (n < name.size()) {
        if (e < elements.size() && elements[e].kind == GlobElement::Kind::Star) {
            // `star` is the element after the star and `mark` the first byte the star has not
            // taken, so the star starts out empty.
            star = ++e;
            mark = n;
        } else if (e < elements.size() && one(elements[e], name[n])) {
            ++e;
            ++n;
        } else if (star != std::string_view::npos) {
            // Retries from the latest star with one more byte given to it.
            e = star;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (e < elements.size() && elements[e].kind == GlobElement::Kind::Star) ++e;
    // The name is used up here, so any element left other than a star fails: "rm*" matches "rm",
    // but "rm?" does not.
    return e == elements.size();
}

}  // namespace quarvel::agent::command_guard
