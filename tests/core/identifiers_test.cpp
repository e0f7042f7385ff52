/*
 * Checks the text rules shared by the identifier types, the UTF-8 helpers and the identifiers
 * themselves. The first test runs validate_text over a table of edge cases, so the later tests on
 * types such as TaskId and Capability only need to show that each applies those rules with its own
 * limit. Text is judged as bytes throughout: lengths, order and equality take no account of
 * characters or of surrounding spaces.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/utf8.hpp"

namespace quarvel {
namespace {

// The limit counts bytes, and text of exactly that length is accepted.
struct TextCase {
    std::string name;
    std::string text;
    std::size_t limit;
    std::optional<IdentifierError> expected;  // nullopt: accepted
};

// When a text breaks several rules, the first in the order of the test's name is reported: 299
// letters and a line feed make 300 bytes, which is too_long and not control_character.
TEST(ValidateText, AppliesEmptyLengthAndControlRulesInOrder) {
    const std::string three_byte = "\xE2\x82\xAC";  // U+20AC, three UTF-8 bytes
    std::string eighty_six;
    // 86 characters of three bytes make 258 bytes, over a limit of 256 that a count of characters
    // would not reach.
    for (int i = 0; i < 86; ++i) eighty_six += three_byte;

    // The NUL case passes its length, as the string would otherwise end at "a". Some literals are
    // split in two because a hex escape takes in any hex digits after it: "\xA0b" would be read as
    // one escape.
    const std::vector<TextCase> cases = {
        {"empty", "", 256, IdentifierError::empty()},
        {"exactly the limit", std::string(256, 'a'), 256, std::nullopt},
        {"one byte over", std::string(257, 'a'), 256, IdentifierError::too_long(256)},
        {"capability limit", std::string(128, 'c'), 128, std::nullopt},
        {"capability over", std::string(129, 'c'), 128, IdentifierError::too_long(128)},
        {"bytes not characters", eighty_six, 256, IdentifierError::too_long(256)},
        {"length before control", std::string(299, 'a') + "\n", 256, IdentifierError::too_long(256)},
        {"tab", "a\tb", 256, IdentifierError::control_character()},
        {"line feed", "a\nb", 256, IdentifierError::control_character()},
        {"nul", std::string("a\0b", 3), 256, IdentifierError::control_character()},
        {"delete", "a\x7f", 256, IdentifierError::control_character()},
        {"C1 next line U+0085", "a\xC2\x85", 256, IdentifierError::control_character()},
        {"C1 last U+009F", "\xC2\x9F", 256, IdentifierError::control_character()},
        {"no-break space U+00A0", "a\xC2\xA0" "b", 256, std::nullopt},
        {"spaces kept", " x ", 256, std::nullopt},
        {"non-ASCII letters", "t\xC3\xA2" "che", 256, std::nullopt},
        {"four-byte scalar U+1F600", "\xF0\x9F\x98\x80", 256, std::nullopt},
        // Bytes that are not UTF-8 cannot be shown or sent as JSON: refused like controls.
        {"lone continuation byte", "a\x85", 256, IdentifierError::control_character()},
        {"overlong NUL", "a\xC0\x80", 256, IdentifierError::control_character()},
        {"truncated sequence", "a\xE2\x82", 256, IdentifierError::control_character()},
        {"surrogate half", "\xED\xA0\x80", 256, IdentifierError::control_character()},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 256, IdentifierError::control_character()},
    };
    for (const auto& c : cases) {
        auto result = validate_text(c.text, c.limit);
        if (c.expected) {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error(), *c.expected) << c.name;
        } else {
            EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().message();
        }
    }
}

// E2 82 is the start of a valid sequence and is replaced as a whole. C0 can start none, so it is
// replaced alone, and the 80 left behind is replaced again.
TEST(Utf8, LossyReplacesEachIllFormedPartOnce) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"t\xC3\xA2" "che \xF0\x9F\x98\x80", "t\xC3\xA2" "che \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + replacement + "b"},
        {"a\xE2\x82" "b", "a" + replacement + "b"},  // a truncated sequence is one part
        {"\xC0\x80", replacement + replacement},     // an overlong form is two
        {"\xE2\x82", replacement},                   // truncated at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::lossy(c.text), c.expected) << c.text;
        // Text is valid exactly when lossy leaves it unchanged. The table can rely on this because
        // no input contains the replacement character itself.
        EXPECT_EQ(utf8::is_valid(c.text), c.text == c.expected) << c.text;
    }
}

// Both functions go by the Unicode White_Space property. It covers U+00A0 and U+3000 but not the
// zero width space U+200B, which therefore stays.
TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
        std::string trimmed_end;
    };
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", zero_width = "\xE2\x80\x8B";
    // trim_end leaves the front alone, so the two results differ only where the text starts with
    // white space.
    const std::vector<Case> cases = {
        {" \t a b \r\n", "a b", " \t a b"},
        {nbsp + "x" + ideographic, "x", nbsp + "x"},
        {"x" + zero_width, "x" + zero_width, "x" + zero_width},  // not White_Space
        {"x\xFF ", "x\xFF", "x\xFF"},                           // ill-formed bytes are kept
        {" \xC2\x85 ", "", ""},                                  // U+0085 is white space
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::trim(c.text), c.trimmed) << c.text;
        EXPECT_EQ(utf8::trim_end(c.text), c.trimmed_end) << c.text;
    }
}

TEST(IdentifierError, MessagesAndDebugForms) {
    EXPECT_EQ(IdentifierError::empty().message(), "identifier must not be empty");
    EXPECT_EQ(IdentifierError::too_long(256).message(), "identifier exceeds 256 bytes");
    EXPECT_EQ(IdentifierError::control_character().message(), "identifier contains control characters");
    EXPECT_EQ(IdentifierError::empty().debug(), "Empty");
    EXPECT_EQ(IdentifierError::too_long(128).debug(), "TooLong(128)");
    EXPECT_EQ(IdentifierError::control_character().debug(), "ControlCharacter");
}

// A capability may have 128 bytes, while a task or session identifier may have 256.
TEST(Identifiers, EveryTypeAppliesItsLimit) {
    EXPECT_TRUE(TaskId::create(std::string(256, 't')).ok());
    EXPECT_EQ(SessionId::create(std::string(257, 's')).error(), IdentifierError::too_long(256));
    EXPECT_EQ(DeviceId::create("").error(), IdentifierError::empty());
    EXPECT_EQ(IdempotencyKey::create("k\r").error(), IdentifierError::control_character());
    EXPECT_EQ(Capability::create(std::string(129, 'c')).error(), IdentifierError::too_long(128));
}

TEST(Identifiers, KeepTextUnchangedAndCompareBytewise) {
    auto padded = TaskId::create(" x ").value();
    EXPECT_EQ(padded.str(), " x ");
    EXPECT_NE(padded, TaskId::create("x").value());
    EXPECT_EQ(fmt::format("{}", padded), " x ");

    // The order is that of unsigned bytes: "B" (0x42) comes before "a" (0x61), and the é that
    // starts with 0xC3 comes last, where a signed comparison would put it first. "approval:10"
    // precedes "approval:9" because "1" is less than "9"; numbers in the text are not read as
    // numbers.
    std::set<TaskId> ids{TaskId::create("a").value(), TaskId::create("B").value(),
                         TaskId::create("approval:9").value(), TaskId::create("approval:10").value(),
                         TaskId::create("\xC3\xA9").value()};
    std::vector<std::string> order;
    for (const auto& id : ids) order.push_back(id.str());
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "approval:10", "approval:9", "\xC3\xA9"}));
}

// The identifier becomes the bare string and not an object around it, so the type does not show in
// the JSON.
TEST(Identifiers, SerializeAsPlainJsonStrings) {
    nlohmann::json j = Capability::create("fs.read").value();
    EXPECT_EQ(j.dump(), "\"fs.read\"");
}

}  // namespace
}  // namespace quarvel
