// The report's JSON written as it goes must be, byte for byte, what the JSON
// library's pretty form of the same values is: scripts compare documents.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "driver/json_writer.h"

namespace {

using Json = nlohmann::ordered_json;

// Checks JsonWriter against the library's own dump of the same values, for lone numbers, lone
// strings and one nested document. library_text gives the expected side: on a single line at the
// default indent of -1, with bytes that are no UTF-8 replaced, since the library would otherwise
// throw on them. Key order counts, so Json is the ordered kind and the writer's calls must come in
// the order the tree was filled.
std::string library_text(const Json& value, int indent = -1) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// With no depth and no key the text is the value alone, ready to compare with the dump of one
// number.
std::string written_thousandths(double thousandths) {
    JsonWriter out;
    json_begin(out, 0);
    json_thousandths(out, nullptr, thousandths);
    return out.text;
}

TEST(JsonWriter, ClocksInThousandthsAreTheLibrarysShortestForm) {
    // The writer itself divides by a thousand: 17549 must come out as 17.549, 1000 as 1.0, and
    // -0.0 must keep its sign. The largest values reach the form with an exponent, as 1e21
    // thousandths are 1e+18.
    const double edges[] = {0.0,  -0.0,   1,   -1,  5,   10,  100, 999,  1000, 1001,  1010, 1100, 17549,
                            -17549, 999999999, -999999999, 1e9, -1e9, 123456789012.0, 9007199254740992.0,
                            1e21, -1e300};
    for (double thousandths : edges) {
        EXPECT_EQ(written_thousandths(thousandths), library_text(Json(thousandths / 1000.0))) << thousandths;
    }
    // What is no number is null, as the library writes it.
    EXPECT_EQ(written_thousandths(NAN), "null");
    EXPECT_EQ(written_thousandths(INFINITY), "null");
    // The seed is fixed, so that a failing value comes again on the next run with the same
    // standard library.
    std::mt19937_64 random(20270103);
    std::uniform_int_distribution<int64_t> any(-2000000000, 2000000000);
    for (int i = 0; i < 200000; ++i) {
        auto thousandths = static_cast<double>(any(random));
        ASSERT_EQ(written_thousandths(thousandths), library_text(Json(thousandths / 1000.0))) << thousandths;
    }
}

TEST(JsonWriter, StringsAreEscapedAsTheLibraryEscapesThem) {
    // The text with a NUL is given its length of 8, or it would end after "nul". The last two hold
    // bytes that are no UTF-8, where both sides must put the same replacement characters.
    const std::string texts[] = {"",
                                 "e1m1",
                                 "The \"Slipgate\" Complex",
                                 "back\\slash",
                                 std::string("nul\0byte", 8),
                                 "tab\tnew\nline\x1f\x7f",
                                 "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
                                 "no utf-8 \xff\xfe here \xc3",
                                 "\x80\x81 gold"};
    for (const std::string& text : texts) {
        JsonWriter out;
        json_begin(out, 0);
        json_string(out, nullptr, text);
        EXPECT_EQ(out.text, library_text(Json(text))) << text;
        EXPECT_EQ(json_quoted(text), library_text(Json(text))) << text;
    }
}

// A nested document, written both ways at the report's depth of a level.
TEST(JsonWriter, NestingIsThePrettyFormOfTheLibraryOneBlankAnIndent) {
    Json tree;
    tree["index"] = 1;
    // One past 2^53 in size, which a double cannot hold: a writer that passed integers through a
    // double would give ...992 here.
    tree["offset"] = static_cast<int64_t>(-9007199254740993LL);
    tree["size"] = static_cast<int64_t>(INT64_MAX);
    tree["map"] = "e1m1";
    tree["game"] = nullptr;
    tree["complete"] = false;
    tree["players"] = Json::array();
    tree["scores"] = Json::array({Json{{"client", 0}, {"name", "a\"b"}}, Json{{"client", 1}, {"name", nullptr}}});
    tree["recorder"] = Json{{"slot", 3}, {"name", "rec"}};
    tree["last"] = Json::array({Json::array(), Json::array({1, 2})});

    JsonWriter out;
    json_begin(out, 4);
    json_begin_object(out, nullptr);
    json_integer(out, "index", 1);
    json_integer(out, "offset", -9007199254740993LL);
    json_integer(out, "size", INT64_MAX);
    json_string(out, "map", "e1m1");
    json_null(out, "game");
    json_boolean(out, "complete", false);
    json_begin_array(out, "players");
    json_end_array(out);
    json_begin_array(out, "scores");
    json_begin_object(out, nullptr);
    json_integer(out, "client", 0);
    json_string(out, "name", "a\"b");
    json_end_object(out);
    json_begin_object(out, nullptr);
    json_integer(out, "client", 1);
    json_null(out, "name");
    json_end_object(out);
    json_end_array(out);
    json_begin_object(out, "recorder");
    json_integer(out, "slot", 3);
    json_string(out, "name", "rec");
    json_end_object(out);
    json_begin_array(out, "last");
    json_begin_array(out, nullptr);
    json_end_array(out);
    json_begin_array(out, nullptr);
    json_integer(out, nullptr, 1);
    json_integer(out, nullptr, 2);
    json_end_array(out);
    json_end_array(out);
    json_end_object(out);

    // The library's form, each line after the first four blanks further in
    // (the first stands where the caller has put it).
    std::string expected;
    // The key "index" has one blank from the library's indent and four from here, five in all, as
    // json_begin with 4 must give.
    for (char c : library_text(tree, 1)) {
        expected += c;
        if (c == '\n') expected += "    ";
    }
    EXPECT_EQ(out.text, expected);
}

}  // namespace
