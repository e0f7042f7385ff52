// What the command guard makes of a word that expands: the values its variables are given
// in the same command text, brace expansion, and the expansion budget that keeps both linear.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_guard/scan.hpp"
#include "command_guard/words.hpp"

namespace quarvel::agent::command_guard {

enum class Expansion {
    Name,  // a command name: a part that is not known makes the word unknown
    Text,  // a command line: a part that is not known stays as written
};

class Expander {
   public:
    explicit Expander(Scan& scan) : scan_(scan) {}
    Expander(const Expander&) = delete;
    Expander& operator=(const Expander&) = delete;

    // The assignment word NAME=VALUE (or NAME+=VALUE, NAME=( ... )) gives NAME a value.
    void assign(const std::string& name, const Word& word);
    void record_value(const std::string& name, Word value);
    // Whether a variable got a value after it was looked up.
    bool values_grew() const;
    // Values are recorded only on the first reading; a second one knows them all already.
    bool recording() const { return recording_; }
    void stop_recording() { recording_ = false; }
    // The characters that split an expanded command word into fields ($IFS).
    const std::string& field_separators() const { return field_separators_; }

    // The values a word may take, in pattern form.
    std::vector<std::string> expand(const Word& word, Expansion how, int level = 0);
    std::vector<std::string> variable_values(const Part& part, Expansion how, int level);
    // Every text of `out` followed by `joiner` and each of `choices`.
    void combine(std::vector<std::string>& out, const std::vector<std::string>& choices, std::string_view joiner);

    // The words bash's brace expansion makes of `pattern` ("{a,b}c" gives "ac" and "bc",
    // "{a..c}" gives "a", "b" and "c"), in order.
    std::vector<std::string> brace_expand(std::string_view pattern);

   private:
    struct Brace {
        std::size_t open = 0, close = 0;
        std::vector<std::string> alternatives;
    };

    // The leftmost "{...}" with a comma at its level or a sequence inside.
    std::optional<Brace> first_brace(std::string_view pattern);

    // A brace sequence: {X..Y} or {X..Y..STEP}, X and Y both integers or both single
    // characters.
    struct Sequence {
        long long first = 0, last = 0, step = 1;
        bool characters = false;
        long long count() const { return (first <= last ? last - first : first - last) / step + 1; }
    };

    // The sequence `body` (what is between the braces) stands for, or nothing.
    static std::optional<Sequence> parse_sequence(std::string_view body);
    // The items of a sequence, or nothing when `body` is not one.
    std::optional<std::vector<std::string>> sequence(std::string_view body);

    Scan& scan_;
    bool recording_ = true;  // false on the second reading, which knows every value already
    std::map<std::string, std::vector<Word>, std::less<>> values_;
    std::map<std::string, std::size_t, std::less<>> looked_up_;
    std::string field_separators_ = " \t\n";
};

}  // namespace quarvel::agent::command_guard
