// Command-position rules: what each word of a simple command means, and where a command name stands.
// Reserved words and the frames they open, the wrappers and options that lead to a command name,
// the command texts of eval, trap, alias, mapfile -C and sh -c, and the check of each command
// name against the blocked ones.
#include "command_guard/command_position.hpp"

#include <array>

#include "command_guard/expansion.hpp"
#include "command_guard/lexer.hpp"
#include "config/env.hpp"

namespace quarvel::agent::command_guard {

// Wrappers: programs that run the command named by their arguments.
struct WrapperSpec {
    std::string_view name;
    std::string_view short_with_value;   // letters whose value is attached or the next word
    std::string_view short_optional;     // letters whose value can only be attached
    std::string_view long_with_value;    // names, separated by spaces
    char short_split = 0;                // env -S: the value is itself a command line
    std::string_view long_split;
    bool takes_duration = false;         // timeout's first operand
};

namespace {

bool is_env_plain(std::string_view text) { return text.find_first_of("'\"\\ \t\n\v\f\r") == std::string_view::npos; }

Arg arg_of(const Word& word) { return {word.pattern(), word.literal, &word, word.plain()}; }
Arg arg_of(const Field& field) { return {field.pattern, field.literal, nullptr, is_env_plain(field.literal)}; }

// env -S's own splitting: blanks separate, quotes group, a backslash escapes.
std::vector<Field> env_split(std::string_view text) {
    std::vector<Field> fields;
    std::string current;
    bool in_field = false;
    char quote = 0;
    auto end_field = [&] {
        if (in_field) {
            std::string pattern;
            for (char c : current) {
                if (c == '\\') pattern.push_back('\\');
                pattern.push_back(c);
            }
            fields.push_back({std::move(pattern), current});
        }
        current.clear();
        in_field = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else if (quote == '"' && c == '\\' && i + 1 < text.size())
                current.push_back(text[++i]);
            else
                current.push_back(c);
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_field = true;
        } else if (c == '\\' && i + 1 < text.size()) {
            current.push_back(text[++i]);
            in_field = true;
        } else if (std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos) {
            end_field();
        } else {
            current.push_back(c);
            in_field = true;
        }
    }
    end_field();
    return fields;
}

std::string command_name(std::string_view word) {
    auto slash = word.find_last_of("/\\");
    if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
    return to_ascii_lower(word);
}

constexpr WrapperSpec wrapper(std::string_view name, std::string_view short_with_value = {},
                              std::string_view long_with_value = {}, std::string_view short_optional = {}) {
    return {name, short_with_value, short_optional, long_with_value, 0, {}, false};
}

constexpr std::array<WrapperSpec, 11> wrapper_specs{
    WrapperSpec{"env", "uC", {}, "unset chdir", 'S', "split-string", false},
    wrapper("exec", "a"),
    wrapper("nice", "n", "adjustment"),
    wrapper("nohup"),
    wrapper("command"),
    wrapper("builtin"),
    WrapperSpec{"timeout", "sk", {}, "signal kill-after", 0, {}, true},
    wrapper("time", "fo", "format output"),
    wrapper("stdbuf", "ioe", "input output error"),
    wrapper("setsid"),
    wrapper("xargs", "adEILnPs", "arg-file delimiter max-args max-procs max-chars process-slot-var", "eil"),
};

const WrapperSpec* find_wrapper(std::string_view name) {
    for (const auto& spec : wrapper_specs)
        if (spec.name == name) return &spec;
    return nullptr;
}

// Shells whose -c operand is a command line.
constexpr std::array<std::string_view, 13> shells{"sh",   "bash", "dash", "zsh",  "ksh",  "mksh", "ash",
                                                  "rbash", "yash", "posh", "lksh", "pdksh", "fish"};
constexpr std::array<std::string_view, 5> declaration_builtins{"export", "declare", "typeset", "local", "readonly"};
constexpr std::array<std::string_view, 4> find_exec_actions{"-exec", "-execdir", "-ok", "-okdir"};
// Reserved words that begin a compound command, which `coproc NAME` may be followed by.
constexpr std::array<std::string_view, 8> compound_openers{"{", "if", "while", "until", "for", "select", "case", "[["};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// What an option word of the active wrapper does to the words after it.
struct OptionEffect {
    enum class Kind { None, SkipNext, SplitNext, SplitText };
    Kind kind = Kind::None;
    std::string_view split_text;  // for SplitText, a part of the option word
};

// A long option may be abbreviated to any prefix, as getopt_long allows.
bool long_option_matches(std::string_view given, std::string_view option) {
    return !given.empty() && !option.empty() && option.substr(0, given.size()) == given;
}

bool long_option_in(std::string_view given, std::string_view names) {
    while (!names.empty()) {
        auto space = names.find(' ');
        if (long_option_matches(given, names.substr(0, space))) return true;
        if (space == std::string_view::npos) break;
        names.remove_prefix(space + 1);
    }
    return false;
}

OptionEffect option_effect(const WrapperSpec& spec, std::string_view word) {
    if (word.size() < 2) return {};
    if (word.substr(0, 2) == "--") {
        std::string_view body = word.substr(2);
        auto eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        bool split = long_option_matches(name, spec.long_split);
        if (eq != std::string_view::npos) {
            if (split) return {OptionEffect::Kind::SplitText, body.substr(eq + 1)};
            return {};
        }
        if (split) return {OptionEffect::Kind::SplitNext, {}};
        if (long_option_in(name, spec.long_with_value)) return {OptionEffect::Kind::SkipNext, {}};
        return {};
    }
    // A cluster of short options; the first one that takes a value ends it, with the value
    // either attached or in the next word.
    for (std::size_t i = 1; i < word.size(); ++i) {
        char c = word[i];
        if (spec.short_optional.find(c) != std::string_view::npos) return {};
        bool split = spec.short_split != 0 && c == spec.short_split;
        if (!split && spec.short_with_value.find(c) == std::string_view::npos) continue;
        std::string_view rest = word.substr(i + 1);
        if (split)
            return rest.empty() ? OptionEffect{OptionEffect::Kind::SplitNext, {}}
                                : OptionEffect{OptionEffect::Kind::SplitText, rest};
        return rest.empty() ? OptionEffect{OptionEffect::Kind::SkipNext, {}} : OptionEffect{};
    }
    return {};
}

// The state for a new command, inside the same find -exec if any.
void begin_command(State& state) {
    int level = state.find_exec;
    state = State{};
    state.find_exec = level;
}

bool keyword_allowed(const State& state) {
    return state.mode == Mode::Command && !state.prefixed && !state.skip_next && !state.split_next &&
           (state.wrapper == nullptr || state.wrapper->name == "time");
}

}  // namespace

Reading CommandRules::reading(const CommandList& list) {
    const State& state = list.state;
    if (state.mode != Mode::Conditional) return Reading::Word;
    if (state.cond == Cond::Regex) return Reading::Regex;
    return state.cond == Cond::Pattern ? Reading::Pattern : Reading::Word;
}

void CommandRules::separate(Token::Kind kind, CommandList& list) {
    auto& [frames, state] = list;
    if (state.mode == Mode::Conditional &&
        (kind == Token::Kind::AndIf || kind == Token::Kind::OrIf || kind == Token::Kind::Newline)) {
        if (kind != Token::Kind::Newline) state.cond = Cond::Operand;
        return;
    }
    bool in_pattern = !frames.empty() && frames.back() == Frame::CasePattern;
    if (in_pattern && (kind == Token::Kind::Pipe || kind == Token::Kind::Newline)) return;
    finish_command(state);
    if (kind == Token::Kind::CaseEnd && !frames.empty() && frames.back() == Frame::CaseBody)
        frames.back() = Frame::CasePattern;
}

void CommandRules::open_paren(Source& src, CommandList& list) {
    auto& [frames, state] = list;
    if (state.mode == Mode::Conditional) {
        state.cond = Cond::Operand;
        return;
    }
    if (!frames.empty() && frames.back() == Frame::CasePattern) return;  // case's optional "("
    if (scan_.no_arith == 0 && src.peek() == '(' &&
        (state.mode == Mode::ForName || (state.mode == Mode::Command && keyword_allowed(state)))) {
        std::size_t second = src.pos;
        auto heredocs = src.heredocs.size();
        ++src.pos;
        if (lexer_.scan_arithmetic(src)) {
            // for (( ... )) goes on with its body, "do" or a "{" group, with or without a
            // separator before it.
            if (state.mode == Mode::ForName)
                begin_command(state);
            else
                state.mode = Mode::Ignore;
            return;
        }
        if (scan_.refused()) return;
        // "((" that is not arithmetic: a subshell inside a subshell, read again as such.
        src.pos = second;
        src.heredocs.resize(heredocs);
        finish_command(state);
        frames.push_back(Frame::ParenNoArith);
        ++scan_.no_arith;
        return;
    }
    finish_command(state);
    frames.push_back(Frame::Paren);
}

bool CommandRules::close_paren(CommandList& list) {
    auto& [frames, state] = list;
    if (state.mode == Mode::Conditional) {
        state.cond = Cond::Operator;
        return false;
    }
    if (!frames.empty() && frames.back() == Frame::CasePattern) {
        frames.back() = Frame::CaseBody;
        state = State{};
        return false;
    }
    finish_command(state);
    if (!frames.empty() && (frames.back() == Frame::Paren || frames.back() == Frame::ParenNoArith)) {
        if (frames.back() == Frame::ParenNoArith) --scan_.no_arith;
        frames.pop_back();
        return false;
    }
    return true;
}

void CommandRules::finish_command(State& state) {
    if (state.mode == Mode::Eval)
        for (const auto& text : state.eval_texts) {
            lexer_.scan_text(text);
            if (scan_.refused()) return;
        }
    state = State{};
}

void CommandRules::handle_word(CommandList& list, const Word& word) {
    auto& [frames, state] = list;
    if (!frames.empty() && frames.back() == Frame::CasePattern) {
        if (word.is("esac")) {
            frames.pop_back();
            state = State{};
        }
        return;
    }
    switch (state.mode) {
        case Mode::CaseSubject: state.mode = Mode::CaseIn; return;
        case Mode::CaseIn:
            if (word.is("in")) frames.push_back(Frame::CasePattern);
            state.mode = Mode::Ignore;
            return;
        case Mode::ForName:
            state.for_name = word.literal;
            state.mode = Mode::ForIn;
            return;
        case Mode::ForIn:
            if (word.is("in"))
                state.mode = Mode::ForList;
            else if (word.is("do"))
                begin_command(state);
            else
                state.mode = Mode::Ignore;
            return;
        case Mode::ForList: expander_.record_value(state.for_name, word); return;
        case Mode::FunctionName: state.mode = Mode::Command; return;
        case Mode::Conditional:
            if (word.is("]]"))
                state.mode = Mode::Ignore;
            else
                state.cond = after_condition_word(state.cond, word);
            return;
        default: break;
    }
    // coproc NAME may be followed by a compound command, and only right after NAME:
    // "coproc x y case" and "coproc env x case" run a simple command.
    bool compound_after_coproc = state.coproc == 2 && one_of(compound_openers, word.literal);
    if (state.coproc > 0) state.coproc = state.coproc == 1 ? 2 : 0;
    if (word.plain() && (keyword_allowed(state) || compound_after_coproc) && apply_keyword(frames, state, word.literal))
        return;
    feed(state, arg_of(word));
}

// Where `word` leaves [[ ... ]]: bash reads the word after an "=~" operator as a regular
// expression and the one after "==", "=" or "!=" as a pattern; "=~" where an operand
// belongs is an operand.
Cond CommandRules::after_condition_word(Cond at, const Word& word) {
    static constexpr std::string_view unary_operators = "abcdefghknoprstuvwxzGLNORS";
    switch (at) {
        case Cond::Operand:
            if (word.is("!")) return Cond::Operand;
            if (word.plain() && word.literal.size() == 2 && word.literal[0] == '-' &&
                unary_operators.find(word.literal[1]) != std::string_view::npos)
                return Cond::UnaryOperand;
            return Cond::Operator;
        case Cond::Operator:
            if (word.is("=~")) return Cond::Regex;
            if (word.is("==") || word.is("=") || word.is("!=")) return Cond::Pattern;
            return Cond::BinaryOperand;
        default: return Cond::Operator;
    }
}

// A reserved word in command position; false when `word` is none.
bool CommandRules::apply_keyword(std::vector<Frame>& frames, State& state, std::string_view word) {
    static constexpr std::array<std::string_view, 12> stay{"!",    "{",     "}",  "if", "then", "elif",
                                                           "else", "fi", "while", "until", "do", "done"};
    Mode mode = Mode::Command;
    if (word == "case")
        mode = Mode::CaseSubject;
    else if (word == "for" || word == "select")
        mode = Mode::ForName;
    else if (word == "function")
        mode = Mode::FunctionName;
    else if (word == "[[")
        mode = Mode::Conditional;
    else if (word == "esac") {
        if (!frames.empty() && frames.back() == Frame::CaseBody) frames.pop_back();
    } else if (word != "coproc" && !one_of(stay, word))
        return false;
    begin_command(state);
    state.mode = mode;
    state.coproc = word == "coproc" ? 1 : 0;
    return true;
}

// Simple commands.

void CommandRules::feed(State& state, Arg arg) {
    std::optional<Arg> next = arg;
    // A loop, not recursion: env -S-S-S... hands on one word after another.
    while (next && !scan_.refused()) next = step(state, *next);
}

std::optional<Arg> CommandRules::step(State& state, const Arg& arg) {
    std::string_view literal = arg.literal;
    if (state.find_exec > 0) {
        if (literal == ";" || (literal == "+" && state.after_braces)) {
            int level = state.find_exec - 1;
            finish_command(state);
            state.find_exec = level;
            state.mode = Mode::Find;
            return std::nullopt;
        }
        state.after_braces = literal == "{}";
    }
    switch (state.mode) {
        case Mode::Command: return command_position(state, arg);
        case Mode::Shell: shell_argument(state, arg); break;
        case Mode::Eval: eval_argument(state, arg); break;
        case Mode::Trap:
            if (literal.size() > 1 && literal[0] == '-') break;  // -l, -p, --
            scan_argument_text(arg);
            state.mode = Mode::Ignore;
            break;
        case Mode::Alias:
            if (auto eq = literal.find('='); eq != std::string_view::npos) lexer_.scan_text(literal.substr(eq + 1));
            break;
        case Mode::Mapfile: mapfile_argument(state, arg); break;
        case Mode::Declare:
            if (is_assignment_word(literal)) record_assignment(arg);
            break;
        case Mode::Find:
            if (one_of(find_exec_actions, literal)) {
                int level = state.find_exec + 1;
                begin_command(state);
                state.find_exec = level;
            }
            break;
        default: break;
    }
    return std::nullopt;
}

std::optional<Arg> CommandRules::command_position(State& state, const Arg& arg) {
    std::string_view literal = arg.literal;
    if (state.split_next) {
        // An option value is consumed before anything else, so that an assignment-shaped
        // value ("exec -a X=1 sudo") cannot leave the skip pending for the real command.
        state.split_next = false;
        return split_argument(state, arg);
    }
    if (state.skip_next) {
        state.skip_next = false;
        return std::nullopt;
    }
    if (is_assignment_word(literal)) {
        record_assignment(arg);
        state.prefixed = true;
        return std::nullopt;
    }
    if (state.wrapper != nullptr && !literal.empty() && literal[0] == '-') {
        // command -v and -V describe the names after them and run none.
        if (state.wrapper->name == "command" && literal.substr(0, 2) != "--" &&
            literal.find_first_of("vV") != std::string_view::npos) {
            state.mode = Mode::Ignore;
            return std::nullopt;
        }
        auto effect = option_effect(*state.wrapper, literal);
        switch (effect.kind) {
            case OptionEffect::Kind::None: break;
            case OptionEffect::Kind::SkipNext: state.skip_next = true; break;
            case OptionEffect::Kind::SplitNext: state.split_next = true; break;
            case OptionEffect::Kind::SplitText: return split_text(state, effect.split_text, arg.env_plain);
        }
        return std::nullopt;
    }
    if (state.wrapper != nullptr && state.wrapper->takes_duration && !state.duration_seen) {
        state.duration_seen = true;
        return std::nullopt;
    }
    command_word(state, arg);
    return std::nullopt;
}

// env -S TEXT: TEXT's fields continue env's arguments.
std::optional<Arg> CommandRules::split_argument(State& state, const Arg& arg) {
    if (arg.word == nullptr || !arg.word->expands) return split_text(state, arg.literal, arg.env_plain);
    branch(state, expander_.expand(*arg.word, Expansion::Text), [&](State& branch_state, const std::string& candidate) {
        std::string text = unescape(candidate);
        if (auto next = split_text(branch_state, text, false)) feed(branch_state, *next);
    });
    return std::nullopt;
}

// A text made of one plain field is handed back as the next word, so that a chain of
// such options costs no copies and no stack.
std::optional<Arg> CommandRules::split_text(State& state, std::string_view text, bool known_plain) {
    if (known_plain || is_env_plain(text)) return Arg{text, text, nullptr, true};
    Scan::Nest nest(scan_);
    if (!nest.ok()) return std::nullopt;
    auto fields = env_split(text);
    for (const auto& field : fields) {
        feed(state, arg_of(field));
        if (scan_.refused()) break;
    }
    return std::nullopt;
}

void CommandRules::command_word(State& state, const Arg& arg) {
    if (arg.word != nullptr && arg.word->expands) {
        auto candidates = expander_.expand(*arg.word, Expansion::Name);
        if (scan_.refused()) return;
        if (candidates.empty()) {
            // Built at run time from outside the text: allowed (see the header).
            state.mode = Mode::Ignore;
            return;
        }
        branch(state, candidates, [&](State& branch_state, const std::string& candidate) {
            feed_fields(branch_state, candidate);
        });
        return;
    }
    if (arg.pattern.find('{') != std::string_view::npos) {
        auto words = expander_.brace_expand(arg.pattern);
        if (scan_.refused()) return;
        if (words.size() != 1 || words[0] != arg.pattern) {
            // bash runs the first word with the others as its arguments; each is checked
            // as a command all the same.
            for (const auto& word : words) {
                check_name(word);
                if (scan_.refused()) return;
            }
            std::vector<Field> fields;
            for (auto& word : words)
                if (!word.empty()) fields.push_back({word, unescape(word)});
            for (const auto& field : fields) feed(state, arg_of(field));
            return;
        }
    }
    check_name(arg.pattern);
    if (scan_.refused()) return;
    enter_command(state, command_name(arg.literal));
}

void CommandRules::check_name(std::string_view pattern) {
    std::string base = to_ascii_lower(basename_of(pattern));
    if (auto glob = compile_glob(base)) {
        for (const auto& name : blocked_)
            if (glob_matches(*glob, name)) return scan_.refuse(CommandRefusal::Reason::BlockedName, name);
        return;
    }
    std::string name = unescape(base);
    if (blocked_.contains(name)) scan_.refuse(CommandRefusal::Reason::BlockedName, std::move(name));
}

// What the words after command `name` mean.
void CommandRules::enter_command(State& state, const std::string& name) {
    if (const auto* wrapper = find_wrapper(name)) {
        state.wrapper = wrapper;
        // A nested "timeout" brings its own duration.
        state.duration_seen = false;
        return;
    }
    state.mode = Mode::Ignore;
    if (one_of(shells, name))
        state.mode = Mode::Shell;
    else if (name == "eval") {
        state.mode = Mode::Eval;
        state.eval_texts = {std::string()};
    } else if (name == "trap")
        state.mode = Mode::Trap;
    else if (name == "alias")
        state.mode = Mode::Alias;
    else if (name == "mapfile" || name == "readarray")
        state.mode = Mode::Mapfile;
    else if (one_of(declaration_builtins, name))
        state.mode = Mode::Declare;
    else if (name == "find")
        state.mode = Mode::Find;
}

void CommandRules::shell_argument(State& state, const Arg& arg) {
    std::string_view literal = arg.literal;
    if (state.skip_next) {
        state.skip_next = false;
        return;
    }
    if (!state.options_done && literal.size() > 1 && (literal[0] == '-' || literal[0] == '+')) {
        if (literal == "--") {
            state.options_done = true;
        } else if (literal.substr(0, 2) == "--") {
            if (literal == "--rcfile" || literal == "--init-file") state.skip_next = true;
            // fish spells -c also as --command[=TEXT].
            if (literal == "--command") state.shell_command = true;
            if (literal.substr(0, 10) == "--command=") {
                lexer_.scan_text(literal.substr(10));
                state.mode = Mode::Ignore;
            }
        } else {
            for (char c : literal.substr(1)) {
                if (c == 'c' && literal[0] == '-') state.shell_command = true;
                if (c == 'o' || c == 'O') state.skip_next = true;
            }
        }
        return;
    }
    if (state.shell_command) scan_argument_text(arg);
    state.mode = Mode::Ignore;
}

// mapfile -C CALLBACK runs the callback as a command line while it reads.
void CommandRules::mapfile_argument(State& state, const Arg& arg) {
    std::string_view literal = arg.literal;
    if (state.callback_next || state.skip_next) {
        if (state.callback_next) scan_argument_text(arg);
        state.callback_next = state.skip_next = false;
        return;
    }
    if (literal.size() < 2 || literal[0] != '-' || literal == "--") return;
    for (std::size_t at = 1; at < literal.size(); ++at) {
        const char option = literal[at];
        if (std::string_view("CdnOsuc").find(option) == std::string_view::npos) continue;
        // The value is the rest of the word, or the next word.
        if (at + 1 < literal.size()) {
            if (option == 'C') lexer_.scan_text(literal.substr(at + 1));
        } else {
            (option == 'C' ? state.callback_next : state.skip_next) = true;
        }
        return;
    }
}

void CommandRules::eval_argument(State& state, const Arg& arg) {
    // eval -- TEXT: the "--" only ends options.
    if (!state.options_done && arg.literal == "--") {
        state.options_done = true;
        return;
    }
    state.options_done = true;
    std::vector<std::string> pieces;
    if (arg.word != nullptr && arg.word->expands)
        for (const auto& candidate : expander_.expand(*arg.word, Expansion::Text)) pieces.push_back(unescape(candidate));
    else
        pieces.emplace_back(arg.literal);
    expander_.combine(state.eval_texts, pieces, " ");
}

// A word whose value is a command line: sh -c's operand, trap's action.
void CommandRules::scan_argument_text(const Arg& arg) {
    if (arg.word == nullptr || !arg.word->expands) return lexer_.scan_text(arg.literal);
    for (const auto& candidate : expander_.expand(*arg.word, Expansion::Text)) {
        lexer_.scan_text(unescape(candidate));
        if (scan_.refused()) return;
    }
}

// Runs `each` on a copy of `state` per candidate; the state that goes on is the first
// one still looking for a command (an empty value or a wrapper), else the first.
template <typename Each>
void CommandRules::branch(State& state, const std::vector<std::string>& candidates, Each each) {
    std::optional<State> chosen;
    for (const auto& candidate : candidates) {
        State copy = state;
        each(copy, candidate);
        if (scan_.refused()) return;
        if (!chosen || (chosen->mode != Mode::Command && copy.mode == Mode::Command)) chosen = std::move(copy);
    }
    if (chosen) state = std::move(*chosen);
}

// The fields an expanded command word gives, fed as the command and its first arguments.
void CommandRules::feed_fields(State& state, std::string_view candidate) {
    std::vector<Field> fields;
    for (const auto& word : expander_.brace_expand(candidate)) {
        std::size_t start = 0;
        auto add = [&](std::size_t end) {
            if (end > start) {
                std::string piece = word.substr(start, end - start);
                fields.push_back({piece, unescape(piece)});
            }
        };
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] == '\\') {
                ++i;
            } else if (expander_.field_separators().find(word[i]) != std::string::npos) {
                add(i);
                start = i + 1;
            }
        }
        add(word.size());
    }
    for (const auto& field : fields) {
        feed(state, arg_of(field));
        if (scan_.refused()) return;
    }
}

// Assignments.

void CommandRules::record_assignment(const Arg& arg) {
    if (arg.word == nullptr || !expander_.recording()) return;
    const Word& word = *arg.word;
    std::string name(assigned_name(word.literal));
    // A prompt is expanded each time it is shown (PS4 under set -x), running its
    // substitutions even when the value was quoted.
    static constexpr std::array<std::string_view, 4> prompts{"PS0", "PS1", "PS2", "PS4"};
    if (one_of(prompts, name) && !word.array) {
        const std::string text = text_of(word);
        if (auto eq = text.find('='); eq != std::string::npos) lexer_.scan_expansions_in(std::string_view(text).substr(eq + 1));
    }
    expander_.assign(name, word);
}

void CommandRules::redirect(CommandList& list) {
    State& state = list.state;
    if (state.mode == Mode::Conditional) {  // "<" or ">" and its right operand
        state.cond = Cond::Operator;
    } else if (state.mode == Mode::Command) {
        state.prefixed = true;
    }
}

void CommandRules::end_list(CommandList& list) {
    if (!scan_.refused()) finish_command(list.state);
    for (auto frame : list.frames)
        if (frame == Frame::ParenNoArith) --scan_.no_arith;
}

}  // namespace quarvel::agent::command_guard
