#include <gtest/gtest.h>

#include "quarvel/core/utf8.hpp"
#include "quarvel/protocol/json.hpp"

namespace quarvel::json {
namespace {

TEST(ParseStrict, RejectsDuplicatesTrailingDataAndBadText) {
    struct Case {
        std::string text;
        std::string error_contains;  // empty: must parse
    };
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::vector<Case> cases = {
        {R"({"a":1,"b":{"c":[1,2]}})", ""},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        // The position is that of the repeated key, not of an earlier "a" elsewhere in the text.
        {R"({"s":"a","a":1,"a":2})", "duplicate field `a` at line 1 column 18"},
        {nested(128), ""},
        {nested(129), "recursion limit exceeded at line 1 column 129"},
        {"{\"a\":[" + nested(127) + "]}", "recursion limit exceeded at line 1 column 133"},
        {R"({"outer":{"k":1,"k":1}})", "duplicate field `k`"},
        {R"([{"k":1},{"k":2}])", ""},  // the same key in sibling objects is fine
        {R"({"a":1} x)", " at line 1 column"},
        {"{\"a\":\n\"b\"", "at line 2"},
        {"\"\xff\"", " at line 1"},
        {"", " at line 1"},
        {"\xEF\xBB\xBF{}", "byte-order mark is not JSON at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_strict(c.text);
        if (c.error_contains.empty()) {
            EXPECT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
        } else {
            ASSERT_FALSE(parsed.ok()) << c.text;
            EXPECT_NE(parsed.error().find(c.error_contains), std::string::npos) << parsed.error();
            // Errors quote input bytes; they must stay printable and JSON-safe text.
            EXPECT_TRUE(utf8::is_valid(parsed.error())) << parsed.error();
        }
    }
}

TEST(ParseStrict, RefusesARawNulByteWhereverItStands) {
    using namespace std::string_literals;
    const std::string message = "syntax error while parsing value - a NUL byte is not JSON";
    struct Case {
        std::string name;
        std::string text;
        std::string position;
    };
    // Without the check, everything after the NUL went unread: each of these parsed as {"a":1}.
    const std::vector<Case> cases = {
        {"garbage after a valid document", "{\"a\":1}\0garbage"s, " at line 1 column 8"},
        {"a duplicate key after it", "{\"a\":1}\0{\"a\":1,\"a\":2}"s, " at line 1 column 8"},
        {"bytes that are not UTF-8 after it", "{\"a\":1}\0\xff"s, " at line 1 column 8"},
        {"inside a string", "{\"a\":\"x\0y\"}"s, " at line 1 column 8"},
        {"first byte", "\0{}"s, " at line 1 column 1"},
        {"on a later line", "{\n  \"a\": 1\n}\n\0"s, " at line 4 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_strict(c.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), message + c.position);
    }
    // The escaped form is a NUL character inside a string, which is valid JSON.
    EXPECT_EQ(parse_strict(R"({"a":"x\u0000y"})").value()["a"].get<std::string>(), "x\0y"s);
}

TEST(ParseStrict, KeepsNumberKinds) {
    auto parsed = parse_strict(R"({"u":18446744073709551615,"i":-3,"f":1.0})").value();
    EXPECT_EQ(parsed["u"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE(parsed["i"].is_number_integer());
    EXPECT_TRUE(parsed["f"].is_number_float());
}

TEST(StrictEqual, IntegersNeverEqualFloats) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"1", "1", true},
        {"1", "1.0", false},
        {"1.5", "1.5", true},
        {"-1", "-1", true},
        {"-1", "1", false},
        {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
        {R"({"a":1})", R"({"a":1.0})", false},
        {R"({"a":1})", R"({"a":1,"b":null})", false},
        {"[1,2]", "[2,1]", false},
        {"null", "false", false},
        {R"("x")", R"("x")", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strict_equal(parse_strict(c.a).value(), parse_strict(c.b).value()), c.equal)
            << c.a << " vs " << c.b;
    }
    // Values built in code (signed) and parsed values (unsigned) still compare by value.
    EXPECT_TRUE(strict_equal(Json(5), parse_strict("5").value()));
    EXPECT_FALSE(nlohmann::json(1) != nlohmann::json(1.0));  // why strict_equal exists
}

TEST(ObjectReader, NamesTheMissingFieldAndTheWrongType) {
    auto doc = parse_strict(R"({"s":"x","n":5,"neg":-1,"nul":null})").value();
    auto reader = ObjectReader::of(doc, "struct T").value();
    EXPECT_EQ(reader.required_string("absent").error(), "missing field `absent`");
    EXPECT_EQ(reader.required_string("n").error(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(reader.required_u64("s").error(), "invalid type: string \"x\", expected u64");
    EXPECT_FALSE(reader.required_u64("neg").ok());
    EXPECT_FALSE(reader.required_string("nul").ok());
    EXPECT_FALSE(reader.optional_string("nul").value().has_value());
    EXPECT_EQ(ObjectReader::of(Json::array(), "struct T").error(), "invalid type: sequence, expected struct T");
}

}  // namespace
}  // namespace quarvel::json
