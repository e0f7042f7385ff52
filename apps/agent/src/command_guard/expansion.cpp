// Expansion: the values variables take in the command text, the words they give, brace expansion.
#include "command_guard/expansion.hpp"

#include <algorithm>

namespace quarvel::agent::command_guard {
namespace {

// A bound on what one command word may expand to (brace alternatives, variable values); with
// the expansion budget it keeps hostile input linear.
constexpr std::size_t max_alternatives = 256;
// A variable whose value names another variable, and so on.
constexpr int max_value_depth = 8;
// What looking at one value or alternative costs from the budget besides the bytes it makes,
// so that values naming each other cannot make the work grow with the number of paths
// through them while producing little text.
constexpr std::size_t value_step_cost = 64;

}  // namespace

// Strips the leading NAME= or NAME+= from the word and records what follows as one more value the
// name may hold. For an array word the elements are recorded one by one under the same name, so an
// index is not tracked. The word must have a first part that holds the assignment sign.
void Expander::assign(const std::string& name, const Word& word) {
    bool append = word.literal.compare(name.size(), 2, "+=") == 0;
    if (word.array) {
        for (const auto& element : word.elements) record_value(name, element);
        return;
    }
    Word value = word;
    auto& first = value.parts.front().text;
    // Steps over escaped characters, so the cut falls at the first unescaped "=". For NAME+= the
    // "+" goes with it.
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (first[i] == '\\') {
            ++i;
        } else if (first[i] == '=') {
            first.erase(0, i + 1);
            break;
        }
    }
    // Separators are only added, so a character that one IFS assignment brought in stays a
    // separator after a later one.
    if (name == "IFS")
        for (char c : unescape(first))
            if (field_separators_.find(c) == std::string::npos) field_separators_.push_back(c);
    if (append) {
        // NAME+=VALUE: the old value followed by the new one.
        Part old;
        // The joined word refers to the name itself instead of copying its values. Expanding it
        // looks the name up again and meets this same entry, and the depth limit in
        // variable_values is what ends that recursion.
        old.kind = Part::Kind::Variable;
        old.text = name;
        old.raw = "$" + name;
        Word joined;
        joined.expands = true;
        joined.parts.push_back(std::move(old));
        // The parts are copied, not moved, because value is still needed for the last record
        // below.
        for (auto& part : value.parts) joined.parts.push_back(part);
        values_[name].push_back(std::move(joined));
    }
    // After NAME+=b, "b" alone is a candidate too, next to the joined form.
    record_value(name, std::move(value));
}

// Values pile up and none is replaced, so an expansion yields what any of the assignments could
// have given.
void Expander::record_value(const std::string& name, Word value) {
    if (recording_) values_[name].push_back(std::move(value));
}

// Tells whether a name that was looked up has gained values since. A name looked up with no value
// is noted with count 0, so its first later assignment already counts as growth.
bool Expander::values_grew() const {
    for (const auto& [name, count] : looked_up_) {
        auto found = values_.find(name);
        if (found != values_.end() && found->second.size() > count) return true;
    }
    return false;
}

// Builds the candidates part by part as a cross product. With A holding "su" and "x", and B
// holding "do", $A$B goes from "" to "su", "x" and then to "sudo", "xdo". An empty result means
// the scan was refused or the name is unresolved, which is different from a result holding one
// empty string.
std::vector<std::string> Expander::expand(const Word& word, Expansion how, int level) {
    // In a command name, a part not known from the text stands for nothing when other
    // parts are known ($(true)sudo and ${unset}sudo run sudo); a name made only of
    // unknown parts is not resolved.
    bool known = how == Expansion::Text || std::any_of(word.parts.begin(), word.parts.end(), [&](const Part& part) {
                     return part.kind == Part::Kind::Text ||
                            (part.kind == Part::Kind::Variable && (values_.contains(part.text) || !part.alternatives.empty()));
                 });
    std::vector<std::string> out{std::string()};
    for (const auto& part : word.parts) {
        if (part.kind == Part::Kind::Text) {
            for (auto& o : out) {
                scan_.charge(part.text.size());
                o += part.text;
            }
        } else {
            auto choices = part.kind == Part::Kind::Variable ? variable_values(part, how, level)
                           : how == Expansion::Text         ? std::vector<std::string>{escaped(part.raw)}
                                                            : std::vector<std::string>{};
            if (choices.empty() && !known) return {};
            // One empty choice stands for the unknown part. With zero choices the product in
            // combine would wipe out the candidates built so far.
            if (choices.empty()) choices.emplace_back();
            combine(out, choices, "");
        }
        if (scan_.refused()) return {};
    }
    return out;
}

std::vector<std::string> Expander::variable_values(const Part& part, Expansion how, int level) {
    std::vector<std::string> choices;
    auto found = values_.find(part.text);
    if (recording_) {
        auto& seen = looked_up_[part.text];
        seen = std::max(seen, found == values_.end() ? 0 : found->second.size());
    }
    // Levels 0 to 7 follow values and level 8 does not. With A='$B' and B='$A' the chase stops
    // there, and the fallback below applies.
    if (found != values_.end() && level < max_value_depth) {
        for (const auto& value : found->second) {
            scan_.charge(value_step_cost);
            if (scan_.refused()) return {};
            for (auto& candidate : expand(value, how, level + 1))
                choices.push_back(part.quoted ? escaped(unescape(candidate)) : std::move(candidate));
        }
    }
    // Alternatives are added to the recorded values instead of being used only when there are
    // none, as both may be what the shell picks.
    for (const auto& alternative : part.alternatives) {
        scan_.charge(value_step_cost);
        if (scan_.refused()) return {};
        for (auto& candidate : expand(alternative, how, level + 1)) choices.push_back(std::move(candidate));
    }
    if (choices.empty() && how == Expansion::Text) choices.push_back(escaped(part.raw));
    return choices;
}

// Appends every choice to every candidate in out. 16 candidates with 16 choices make 256 and pass,
// while 17 choices make 272 and are refused. On refusal out does not hold the full product, so
// callers must check refused().
void Expander::combine(std::vector<std::string>& out, const std::vector<std::string>& choices,
                       std::string_view joiner) {
    if (out.size() * choices.size() > max_alternatives) return scan_.refuse(CommandRefusal::Reason::TooComplex);
    if (choices.size() == 1) {
        for (auto& o : out) {
            scan_.charge(joiner.size() + choices[0].size());
            // The joiner is left out while a candidate is still empty, so a joined text does not
            // start with it.
            if (!o.empty()) o += joiner;
            o += choices[0];
        }
        return;
    }
    std::vector<std::string> next;
    for (const auto& o : out)
        for (const auto& choice : choices) {
            scan_.charge(o.size() + joiner.size() + choice.size());
            if (scan_.refused()) return;
            next.push_back(o.empty() ? choice : o + std::string(joiner) + choice);
        }
    out = std::move(next);
}

// Replaces the leftmost expandable brace with each alternative and recurses on the result, which
// also handles later and nested braces. a{b,c}{d,e} first gives ab{d,e} and ac{d,e}, then abd,
// abe, acd, ace. A pattern without such a brace comes back unchanged as the single result.
std::vector<std::string> Expander::brace_expand(std::string_view pattern) {
    Scan::Nest nest(scan_);
    if (!nest.ok()) return {};
    auto found = first_brace(pattern);
    if (!found) return {std::string(pattern)};
    auto [open, close, alternatives] = std::move(*found);
    std::vector<std::string> out;
    for (const auto& alternative : alternatives) {
        // This is the length of the word built below: for a{b,c}d, 1 + 1 + 7 - 5 - 1 = 3, the size
        // of "abd". It is charged before the string is made.
        scan_.charge(open + alternative.size() + pattern.size() - close - 1);
        if (scan_.refused()) return {};
        std::string word = std::string(pattern.substr(0, open)) + alternative + std::string(pattern.substr(close + 1));
        for (auto& expanded : brace_expand(word)) {
            if (out.size() >= max_alternatives) scan_.refuse(CommandRefusal::Reason::TooComplex);
            if (scan_.refused()) return {};
            out.push_back(std::move(expanded));
        }
    }
    return out;
}

// Finds the leftmost brace pair that holds a comma of its own or a sequence. Other braces stay
// literal: in {x{b,c}} only the inner pair qualifies.
std::optional<Expander::Brace> Expander::first_brace(std::string_view pattern) {
    struct Open {
        std::size_t at;
        bool comma;
    };
    std::vector<Open> opens;
    std::optional<std::pair<std::size_t, std::size_t>> best;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            ++i;
        } else if (c == '{') {
            opens.push_back({i, false});
        } else if (c == ',' && !opens.empty()) {
            // Marks the innermost open brace only, so a nested comma does not make the outer pair
            // expandable.
            opens.back().comma = true;
        } else if (c == '}' && !opens.empty()) {
            Open open = opens.back();
            opens.pop_back();
            std::string_view body = pattern.substr(open.at + 1, i - open.at - 1);
            // Inner pairs close first, so an outer pair found later replaces them by its smaller
            // start, as in {a,{b,c}}. The 64 byte cap loses no sequence, since three signed
            // 12-digit numbers and two ".." take at most 43.
            if ((open.comma || (body.size() <= 64 && parse_sequence(body))) && (!best || open.at < best->first))
                best = std::make_pair(open.at, i);
        }
    }
    if (!best) return std::nullopt;
    Brace brace{best->first, best->second, {}};
    std::string_view body = pattern.substr(brace.open + 1, brace.close - brace.open - 1);
    if (auto items = sequence(body)) {
        brace.alternatives = std::move(*items);
        return brace;
    }
    int level = 0;
    std::size_t start = 0;
    // Runs one step past the end to store the last piece, which may be empty, as in {a,}. Only
    // commas at level 0 split, so a,{b,c} gives "a" and "{b,c}". The body cannot end in a lone
    // backslash, because that would have escaped the closing brace.
    for (std::size_t i = 0; i <= body.size(); ++i) {
        if (i < body.size() && body[i] == '\\') {
            ++i;
            continue;
        }
        if (i < body.size() && body[i] == '{') ++level;
        if (i < body.size() && body[i] == '}') --level;
        if (i == body.size() || (body[i] == ',' && level == 0)) {
            brace.alternatives.emplace_back(body.substr(start, i - start));
            start = i + 1;
        }
    }
    return brace;
}

std::optional<Expander::Sequence> Expander::parse_sequence(std::string_view body) {
    auto dots = body.find("..");
    if (dots == std::string_view::npos) return std::nullopt;
    std::string_view from = body.substr(0, dots), to = body.substr(dots + 2), step_text;
    if (auto more = to.find(".."); more != std::string_view::npos) {
        step_text = to.substr(more + 2);
        to = to.substr(0, more);
    }
    auto integer = [](std::string_view text) -> std::optional<long long> {
        bool negative = !text.empty() && (text[0] == '-' || text[0] == '+');
        std::string_view digits = negative ? text.substr(1) : text;
        // Twelve digits at most keep std::stoll from overflowing and throwing.
        if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        long long value = std::stoll(std::string(digits));
        return text[0] == '-' ? -value : value;
    };
    Sequence sequence;
    if (!step_text.empty()) {
        auto parsed = integer(step_text);
        if (!parsed) return std::nullopt;
        // Only the size of the step is kept. The direction comes from the two ends, in sequence().
        sequence.step = *parsed == 0 ? 1 : (*parsed < 0 ? -*parsed : *parsed);
    }
    if (auto a = integer(from), b = integer(to); a && b) {
        sequence.first = *a;
        sequence.last = *b;
    } else if (from.size() == 1 && to.size() == 1 && from[0] != '\\' && to[0] != '\\') {
        // Going through unsigned char keeps bytes above 127 positive.
        sequence.first = static_cast<unsigned char>(from[0]);
        sequence.last = static_cast<unsigned char>(to[0]);
        sequence.characters = true;
    } else {
        return std::nullopt;
    }
    return sequence;
}

std::optional<std::vector<std::string>> Expander::sequence(std::string_view body) {
    auto parsed = parse_sequence(body);
    if (!parsed) return std::nullopt;
    const long long count = parsed->count();
    if (count > static_cast<long long>(max_alternatives)) {
        scan_.refuse(CommandRefusal::Reason::TooComplex);
        // An empty list, not nullopt, so that first_brace does not go on to split the body at
        // commas after the refusal.
        return std::vector<std::string>{};
    }
    std::vector<std::string> items;
    // For 10..1..3 the step becomes -3 and the items are 10, 7, 4, 1. The loop runs on the count,
    // so it serves both directions.
    const long long step = parsed->first <= parsed->last ? parsed->step : -parsed->step;
    for (long long i = 0, value = parsed->first; i < count; ++i, value += step)
        items.push_back(parsed->characters ? std::string(1, static_cast<char>(value)) : std::to_string(value));
    return items;
}

}  // namespace quarvel::agent::command_guard
