// The command guard's command-position rules: what each word of a simple command means
// (a command name to check, an option of a wrapper, a command line handed to eval, trap or
// sh -c, an assignment, an argument), and how reserved words, case patterns, [[ ... ]] and
// parentheses move the reading on. The lexer drives them through handle_word, separate,
// open_paren, close_paren and redirect.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command_guard/scan.hpp"
#include "command_guard/words.hpp"

namespace quarvel::agent::command_guard {

class Expander;
class Lexer;
struct Source;
struct WrapperSpec;

// A word to scan: a word of the command line, or a field that an expansion or env -S made.
struct Arg {
    std::string_view pattern;
    std::string_view literal;
    const Word* word = nullptr;  // set for a word of the command line
    bool env_plain = false;      // env -S would take it as one field, unchanged
};

struct Field {
    std::string pattern;
    std::string literal;
};

// Enclosing constructs of one command list.
enum class Frame { Paren, ParenNoArith, CasePattern, CaseBody };

// What the words of the current simple command mean.
enum class Mode {
    Command,       // looking for the command name
    Ignore,        // arguments
    Shell,         // sh/bash ... arguments: the -c operand is a command line
    Eval,          // eval's arguments, joined into a command line
    Trap,          // trap's first operand is a command line
    Alias,         // alias NAME=VALUE: the value is a command line
    Mapfile,       // mapfile/readarray: -C's value is a command line
    Declare,       // export/declare/...: assignments
    Find,          // find's arguments, up to -exec COMMAND
    CaseSubject,   // case WORD
    CaseIn,        // case WORD in
    ForName,       // for NAME / select NAME
    ForIn,         // for NAME in / do
    ForList,       // for NAME in WORDS
    FunctionName,  // function NAME
    Conditional,   // [[ ... ]]
};

// What the next word is inside [[ ... ]].
enum class Cond {
    Operand,        // an operand, "!" or a unary operator
    UnaryOperand,   // the operand of a unary operator
    Operator,       // a binary operator
    BinaryOperand,  // the right operand of a binary operator
    Regex,          // the right operand of "=~"
    Pattern,        // the right operand of "==", "=" or "!="
};

// The simple command being read.
struct State {
    Mode mode = Mode::Command;
    const WrapperSpec* wrapper = nullptr;
    bool skip_next = false;       // an option's value comes next
    bool split_next = false;      // env -S's command line comes next
    bool callback_next = false;   // mapfile -C's command line comes next
    bool duration_seen = false;   // timeout's duration
    bool shell_command = false;   // sh -c seen
    bool options_done = false;    // "--" seen
    int coproc = 0;               // 1 right after coproc, 2 right after its NAME
    bool prefixed = false;        // an assignment or a redirection came first: no reserved word follows
    int find_exec = 0;            // open find -exec commands
    bool after_braces = false;    // the last word of a find -exec command was "{}"
    Cond cond = Cond::Operand;    // inside [[ ... ]]
    std::string for_name;
    std::vector<std::string> eval_texts;
};

// The command list being read: the constructs open in it and the simple command at hand.
struct CommandList {
    std::vector<Frame> frames;
    State state;
};

class CommandRules {
   public:
    CommandRules(Scan& scan, Expander& expander, Lexer& lexer, const std::set<std::string>& blocked)
        : scan_(scan), expander_(expander), lexer_(lexer), blocked_(blocked) {}
    CommandRules(const CommandRules&) = delete;
    CommandRules& operator=(const CommandRules&) = delete;

    // How the lexer reads the next word of `list`.
    static Reading reading(const CommandList& list);

    void handle_word(CommandList& list, const Word& word);
    // A control operator or a line feed.
    void separate(Token::Kind kind, CommandList& list);
    // `src` is just after the "(".
    void open_paren(Source& src, CommandList& list);
    // True when the ")" closes the list itself.
    bool close_paren(CommandList& list);
    // A redirection, its target read.
    static void redirect(CommandList& list);
    // The end of the list's text, or its closing ")".
    void end_list(CommandList& list);

   private:
    void finish_command(State& state);
    static Cond after_condition_word(Cond at, const Word& word);
    static bool apply_keyword(std::vector<Frame>& frames, State& state, std::string_view word);

    // Simple commands.
    void feed(State& state, Arg arg);
    std::optional<Arg> step(State& state, const Arg& arg);
    std::optional<Arg> command_position(State& state, const Arg& arg);
    std::optional<Arg> split_argument(State& state, const Arg& arg);
    std::optional<Arg> split_text(State& state, std::string_view text, bool known_plain);
    void command_word(State& state, const Arg& arg);
    void check_name(std::string_view pattern);
    static void enter_command(State& state, const std::string& name);
    void shell_argument(State& state, const Arg& arg);
    void mapfile_argument(State& state, const Arg& arg);
    void eval_argument(State& state, const Arg& arg);
    void scan_argument_text(const Arg& arg);
    template <typename Each>
    void branch(State& state, const std::vector<std::string>& candidates, Each each);
    void feed_fields(State& state, std::string_view candidate);
    void record_assignment(const Arg& arg);

    Scan& scan_;
    Expander& expander_;
    Lexer& lexer_;
    const std::set<std::string>& blocked_;
};

}  // namespace quarvel::agent::command_guard
