// Demos as listings and back (--dump, --build), in process: the text layer's
// values, every message of both games through a dump and a build, the real
// demos byte for byte, and damaged inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/listing_text.h"
#include "quake/quake_listing.h"
#include "quake/quake_messages.h"
#include "quake2/listing.h"
#include "quake2/message_walker.h"
#include "quake2_builder.h"
#include "quake_messages_builder.h"
#include "scratch.h"

namespace {

std::string dump(const Bytes& demo, bool quake2) {
    DemoInput input;
    input.memory = demo.data();
    input.memory_size = demo.size();
    ListingWriter out;
    bool good = quake2 ? dump_quake2_demo(input, out) : dump_quake_demo(input, out);
    EXPECT_TRUE(good);
    return out.buffer;
}

// Builds a listing (its first line included); `faults` receives its faults.
Bytes build(const std::string& listing, bool quake2, std::vector<std::string>& faults) {
    ListingReader reader;
    reader.memory = listing;
    read_listing_line(reader);
    DemoOutput out;
    ListingFaults f;
    f.listing = "x.txt";
    f.keep = true;
    if (quake2) {
        build_quake2_demo(reader, out, f);
    } else {
        build_quake_demo(reader, out, f);
    }
    faults = f.lines;
    return out.bytes;
}

// Empty when the texts are equal; else the first line where they differ,
// each side cut short, so that a failure over a listing of many megabytes
// says where in a few lines (a whole-text comparison would print the two).
std::string first_line_difference(const std::string& actual, const std::string& expected) {
    if (actual == expected) return "";
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    size_t line_start = at == 0 ? 0 : actual.rfind('\n', at - 1);
    line_start = line_start == std::string::npos || at == 0 ? 0 : line_start + 1;
    size_t line = 1 + static_cast<size_t>(std::count(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    auto line_from = [&](const std::string& text) {
        size_t end = text.find('\n', line_start);
        std::string shown = text.substr(line_start, (end == std::string::npos ? text.size() : end) - line_start);
        if (shown.size() > 160) shown = shown.substr(0, 160) + "...";
        return shown;
    };
    return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
           " (expected), first difference on line " + std::to_string(line) + ":\n  " + line_from(actual) +
           "\nexpected:\n  " + line_from(expected);
}

// Dumps `demo`, builds the dump and dumps the build: the build must be the
// demo and its dump the same listing. Returns the listing.
std::string round_trip(const Bytes& demo, bool quake2) {
    std::string listing = dump(demo, quake2);
    std::vector<std::string> faults;
    Bytes built = build(listing, quake2, faults);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    EXPECT_EQ(first_difference(built, demo), "");
    EXPECT_EQ(first_line_difference(dump(built, quake2), listing), "");
    return listing;
}

size_t raw_lines(const std::string& listing) {
    size_t count = 0;
    for (size_t pos = 0; (pos = listing.find("\nraw ", pos)) != std::string::npos; ++pos) ++count;
    return count;
}

// ---------------------------------------------------------------------------

TEST(ListingText, ValuesComeBackAsTheyWereWritten) {
    struct Case {
        ListingValue kind;
        Bytes stored;
        std::string text;
    };
    const Case cases[] = {
        {LV_U8, {0xFF}, "255"},
        {LV_S8, {0x80}, "-128"},
        {LV_S16, {0x00, 0x80}, "-32768"},
        {LV_U16, {0xFF, 0xFF}, "65535"},
        {LV_FIX8, {0x9D, 0xFF}, "-12.375"},  // -99 eighths
        {LV_FIX8, {0xFF, 0x7F}, "4095.875"},
        {LV_FIX8, {0x00, 0x80}, "-4096"},
        {LV_S24, {0xFF, 0xFF, 0xFF}, "-1"},
        {LV_S32, {0x00, 0x00, 0x00, 0x80}, "-2147483648"},
        {LV_U32, {0x00, 0x01, 0x00, 0x00}, "0x100"},
        {LV_F32, {0x00, 0x00, 0x00, 0x80}, "-0"},
        {LV_F32, {0xCD, 0xCC, 0xCC, 0x3D}, "0.1"},
        {LV_F32, {0x01, 0x00, 0x00, 0x00}, "1e-45"},  // the smallest subnormal
        {LV_F32, {0x00, 0x00, 0x80, 0x7F}, "inf"},
        {LV_F32, {0x01, 0x00, 0xC0, 0xFF}, "#ffc00001"},  // a NaN keeps its payload
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text;
        append_listing_value(text, c.kind, c.stored.data());
        EXPECT_EQ(text, c.text);
        uint8_t back[4] = {};
        std::string error;
        ASSERT_TRUE(parse_listing_value(c.kind, c.text, back, error)) << error;
        EXPECT_EQ(Bytes(back, back + c.stored.size()), c.stored);
    }
}

TEST(ListingText, ValuesOutOfTheirKindAreRefused) {
    struct Case {
        ListingValue kind;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {LV_U8, "256", "'256' is out of range (0 to 255)"},
        {LV_U8, "-1", "'-1' is out of range (0 to 255)"},
        {LV_S16, "12x", "'12x' is no number"},
        {LV_FIX8, "1.1", "'1.1' is not a whole number of eighths"},
        {LV_FIX8, "4096", "'4096' is out of range"},
        {LV_F32, "1e39", "'1e39' is out of a float's range"},
        {LV_F32, "0x10", "'0x10' is no number"},
        {LV_S32, "", "'' is no number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t value[4];
        std::string error;
        EXPECT_FALSE(parse_listing_value(c.kind, c.text, value, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(ListingText, EveryByteOfATextSurvivesQuotingAndNoneIsAControlByte) {
    Bytes every;
    for (int c = 1; c < 256; ++c) every.push_back(static_cast<uint8_t>(c));
    std::string quoted;
    append_quoted(quoted, every.data(), every.size());
    for (char c : quoted) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(static_cast<uint8_t>(c));
    }
    std::string back;
    std::string error;
    ASSERT_TRUE(parse_quoted(quoted, back, error)) << error;
    EXPECT_EQ(as_bytes(back), every);
}

// Every line of `text`, as the reader gives them, from a file and from memory.
std::vector<std::string> lines_read(const std::string& text, bool from_file, std::vector<bool>& cut) {
    ScratchDir dir;
    ListingReader reader;
    FILE* file = nullptr;
    if (from_file) {
        write_file(dir.file("l.txt"), as_bytes(text));
        file = std::fopen(dir.file("l.txt").c_str(), "rb");
        reader.file = file;
    } else {
        reader.memory = text;
    }
    std::vector<std::string> lines;
    cut.clear();
    while (read_listing_line(reader)) {
        lines.emplace_back(reader.line);
        cut.push_back(reader.too_long);
        EXPECT_EQ(reader.number, static_cast<int64_t>(lines.size()));
    }
    if (file != nullptr) std::fclose(file);
    return lines;
}

// The reader finds lines where they lie in its buffer: lines that cross its
// end, one longer than the buffer, one longer than a line may be (cut there
// and said), CR LF ends and a last line with no newline come out whole,
// from a file as from memory.
TEST(ListingText, LinesComeOutWholeWhereverTheReadBufferEnds) {
    std::vector<std::string> lines;
    size_t size = 0;
    for (int i = 0; size < 2 * LISTING_READ_CHUNK; ++i) {
        lines.push_back(std::string(static_cast<size_t>(i * 37 % 251), static_cast<char>('a' + i % 26)));
        size += lines.back().size() + 1;
    }
    lines.push_back(std::string(LISTING_READ_CHUNK + 3, 'b'));  // longer than the buffer
    lines.push_back("");
    lines.push_back("after the long one");
    lines.push_back(std::string(LISTING_READ_CHUNK - 1, 'c'));  // with its newline, the whole buffer
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    std::string too_long(LISTING_LINE_MAX + 10, 'd');
    text += too_long + "\n";
    text += "crlf\r\n\r\nno newline at the end";
    std::vector<std::string> expected = lines;
    expected.push_back(too_long.substr(0, LISTING_LINE_MAX));
    expected.push_back("crlf");
    expected.push_back("");
    expected.push_back("no newline at the end");
    for (bool from_file : {true, false}) {
        SCOPED_TRACE(from_file ? "file" : "memory");
        std::vector<bool> cut;
        std::vector<std::string> read = lines_read(text, from_file, cut);
        ASSERT_EQ(read.size(), expected.size());
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i], expected[i]) << "line " << i + 1;
            EXPECT_EQ(cut[i], i == lines.size()) << "line " << i + 1;
        }
    }
}

// The quick readers of values agree with parse_listing_value: a value they
// read is the value it reads, and what they say is out of range it refuses.
TEST(ListingText, QuickValuesAreTheValuesTheParserReads) {
    const ListingValue kinds[] = {LV_U8, LV_S8, LV_U16, LV_S16, LV_S24, LV_S32, LV_U32, LV_F32, LV_FIX8};
    const char* texts[] = {"0",      "-0",     "7",        "127",         "128",         "-128",       "-129",
                           "255",    "256",    "32767",    "-32768",      "65535",       "65536",      "8388607",
                           "-8388609", "2147483647", "-2147483649", "999999999999", "9999999999999", "",
                           "-",      "+5",     "0x1f",     "1.5",         "-12.375",     "4095.875",   "4096",
                           "-4096",  "-4096.125", "1.1",   "1.",          ".5",          "1.1250",     "1e3",
                           "12x",    "1,2",    "\"1\"",     "0xFFFFFFFF",  "0x0",         "0x",          "0xg1",
                           "0X1f",   "0x100000000", "0x00000000ff"};
    for (ListingValue kind : kinds) {
        for (const char* text : texts) {
            SCOPED_TRACE(std::to_string(kind) + " " + text);
            uint8_t parsed[4] = {};
            std::string error;
            bool good = parse_listing_value(kind, text, parsed, error);
            uint32_t bits = 0;
            QuickValue quick = read_quick_value(kind, text, bits);
            if (quick == QUICK_VALUE) {
                ASSERT_TRUE(good);
                uint8_t stored[4];
                EXPECT_EQ(store_listing_value(stored, kind, bits), stored + listing_value_width(kind));
                EXPECT_EQ(Bytes(stored, stored + listing_value_width(kind)),
                          Bytes(parsed, parsed + listing_value_width(kind)));
            }
            if (quick == QUICK_OUT_OF_RANGE) {
                EXPECT_FALSE(good);
            }
            uint32_t value = 0;
            std::string ignored;
            ASSERT_EQ(quick_listing_value(kind, text, value, ignored), good);
            uint8_t quick_stored[4];
            store_listing_value(quick_stored, kind, value);
            if (good) {
                EXPECT_EQ(Bytes(quick_stored, quick_stored + listing_value_width(kind)),
                          Bytes(parsed, parsed + listing_value_width(kind)));
            }
        }
    }
}

// map_line_fields, which finds a line's token ends sixteen bytes at a time,
// maps the tokens a line split into tokens has, at every length and offset
// (tokens across the sixteen- and sixty-four-byte steps, lines beyond the
// masks), and refuses what a quick encoding must leave to the split.
// A name set finds each of its names, and nothing else, at every length
// the comparison treats apart: under 4 bytes, 4 to 7, 8 to 16 and longer,
// with names that share their first and last bytes.
TEST(ListingText, ANameSetFindsItsNamesAndNoOthers) {
    static constexpr std::string_view kept[] = {
        "a", "ab", "abc", "abcd", "origin1", "origin2", "angle1", "modelindex", "modelindex2",
        "svc_spawnstaticsound", "svc_spawnstaticsound2", "svc_spawnbaseline2", "0123456789abcdef",
        "0123456789abcdefg", "0123456789Xbcdefg"};
    constexpr FieldNameSet names = [] {
        FieldNameSet set;
        for (std::string_view name : kept) add_field_name(set, name);
        return set;
    }();
    for (size_t place = 0; place < std::size(kept); ++place) {
        // The name in a line of other bytes, as the build meets it.
        std::string line = "x" + std::string(kept[place]) + "=1";
        EXPECT_EQ(field_name_place(names, std::string_view(line).substr(1, kept[place].size())),
                  static_cast<int>(place))
            << kept[place];
    }
    for (std::string_view other : {"", "b", "abd", "abce", "origin3", "Origin1", "angle", "modelindex3",
                                   "modelindeX", "svc_spawnstaticsounD", "svc_spawnstaticsound3",
                                   "svc_spawnXtaticsound2", "0123456789abcdeF", "01234567X9abcdefg",
                                   "0123456789abcdef0"}) {
        EXPECT_EQ(field_name_place(names, other), -1) << other;
    }
}

TEST(ListingText, LineFieldsMapAsTheSplitLineHasThem) {
    constexpr FieldNameSet names = [] {
        FieldNameSet set;
        for (std::string_view name : {"a", "origin1", "origin2", "number", "x", "modelindex", "frame", "sound"}) {
            add_field_name(set, name);
        }
        return set;
    }();
    const char* const fields[] = {"a", "origin1", "origin2", "number", "x", "modelindex", "frame", "sound"};
    struct Case {
        std::string line;
        bool mapped;
    };
    std::vector<Case> cases = {
        {"entity", true},
        {"entity ", true},
        {"entity a=1", true},
        {"entity  a=1   x=-2.5 ", true},
        {"entity a=", true},
        {"entity a=1,2,3 origin1=4", true},
        {"entity a=1 a=2", false},          // twice
        {"entity a=1 stat=2", false},       // no field of the set
        {"entity a=1 x", false},            // no '='
        {"entity a=\"t\"", false},          // a quote
        {"entity origin1=1\"", false},
        {"entity x=1=2", true},             // a value may hold '='
    };
    // Every field at lengths and places that cross the steps, and lines
    // longer than the masks reach.
    for (size_t pad = 0; pad < 80; pad += 7) {
        std::string line = "entity" + std::string(pad, ' ');
        for (size_t i = 0; i < std::size(fields); ++i) {
            line += " " + std::string(fields[i]) + "=" + std::string(i * pad % 23 + 1, static_cast<char>('0' + i));
        }
        cases.push_back({line, true});
        cases.push_back({line + " frame=9", false});
        cases.push_back({line + std::string(600, ' '), true});
        cases.push_back({line + std::string(600, ' ') + " frame=9", false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string_view values[FIELD_SET_MAX];
        uint64_t given = ~uint64_t{0};
        std::string_view first = std::string_view(c.line).substr(0, c.line.find(' '));
        ASSERT_EQ(map_line_fields(c.line, first.size(), names, values, given), c.mapped);
        if (!c.mapped) continue;
        ListingLine split;
        std::string error;
        ASSERT_TRUE(split_listing_line(c.line, split, error)) << error;
        uint64_t expected = 0;
        for (const ListingToken& token : split.tokens) {
            int place = field_name_place(names, token.field);
            ASSERT_GE(place, 0);
            expected |= uint64_t{1} << place;
            EXPECT_EQ(values[place], token.value) << token.field;
            EXPECT_EQ(values[place].data(), token.value.data()) << token.field;
        }
        EXPECT_EQ(given, expected);
    }
}

// ---------------------------------------------------------------------------

using qmsg::Dialect;

size_t expect_same_quake_stops(const Bytes& demo);

const Dialect QUAKE_DIALECTS[] = {
    {"protocol 15", 15, 0, 2, 1},
    {"protocol 666", 666, 0, 2, 1},
    {"protocol 999, long coordinates and short angles", 999, 0x82, 4, 2},
    {"protocol 999, float coordinates and angles", 999, 0x14, 4, 4},
    {"protocol 999, 24-bit coordinates", 999, 0x0A, 3, 2},
};

// Every message of every protocol, each field decoded: no raw line, and
// built back to the same bytes.
TEST(QuakeListing, EveryMessageOfEveryProtocolDecodesAndBuildsBack) {
    for (const Dialect& d : QUAKE_DIALECTS) {
        SCOPED_TRACE(d.label);
        std::vector<Bytes> messages = {
            qmsg::level_info(d),         qmsg::time(1.5f),           qmsg::text_message(8, "hi\n"),
            qmsg::set_angle(d),          qmsg::client_data(0),       qmsg::client_data(0xFFFF7FFFu),
            qmsg::particle(d),           qmsg::damage(d),            qmsg::spawn_static(d),
            qmsg::spawn_baseline(d),     qmsg::spawn_static_sound(d), qmsg::fog(),
            qmsg::spawn_baseline2(d, 7), qmsg::spawn_static2(d, 0),  qmsg::spawn_static_sound2(d),
            qmsg::bare(1),               qmsg::bare(30),             qmsg::version(d.protocol),
        };
        for (int flags : {0, 0x1F}) messages.push_back(qmsg::sound(d, flags));
        for (int type = 0; type < 14; ++type) messages.push_back(qmsg::temp_entity(d, type));
        uint32_t all_bits = d.extended() ? 0xFFFF7F7Eu : 0x7F7Eu;
        for (uint32_t bits : {0x02u, 0x4000u, all_bits}) messages.push_back(qmsg::entity_update(d, bits));
        if (!d.extended()) messages.push_back(qmsg::entity_update(d, 0x8000u, 2.0f));  // three Nehahra floats
        ByteBuilder demo;
        demo.chars("-1\n");
        for (const Bytes& message : messages) quake_fixture::block(demo, message);
        std::string listing = round_trip(demo.bytes, false);
        EXPECT_EQ(raw_lines(listing), 0u) << listing;
        EXPECT_EQ(expect_same_quake_stops(demo.bytes), messages.size());
    }
}

TEST(Quake2Listing, EveryMessageDecodesAndBuildsBack) {
    for (int protocol : {26, 34}) {
        SCOPED_TRACE(protocol);
        std::vector<Bytes> messages = {
            q2::server_data("base1", protocol),
            q2::config_string(33, "maps/base1.bsp"),
            q2::frame(7, 6, protocol, {0xFF, 0x01}),
            q2::player_info(0x7FFF, ByteBuilder().repeat(0x21, 49).bytes, 0x80002001u, {1, -2, 3}),
            q2::packet_entities({q2::entity(0x02, 5, {0x10, 0x00}),
                                 // Every mask byte, a number above 255, the paired fields
                                 // in all three widths: 19 field bytes.
                                 q2::entity(0x80 | 0x8000 | 0x800000 | 0x100 | 0x800 | 0x10000 | 0x2000000 | 0x4000 |
                                                0x80000 | 0x40000 | 0x1000000 | 0x8000000,
                                            300, ByteBuilder().repeat(3, 19).bytes)}),
            q2::packet_entities({q2::entity(0x01, 1, {0x08, 0x00})}, 19),
            ByteBuilder().u8(14).append(q2::entity(0x880, 9, {0x04})).bytes,  // baseline with a model
            q2::layout("xv 0"), q2::stuff_text("echo x\n"), q2::print("p"), q2::center_print("c"), q2::nop(),
            q2::temp_entity(0, 7), q2::temp_entity(40, 17), ByteBuilder().u8(3).u8(40).le16(0xFFFF).repeat(1, 11).bytes,
            q2::download(3, 50, 3), q2::download(-1, 0, 0),
            ByteBuilder().u8(5).repeat(0x7F, 512).bytes,                          // inventory
            ByteBuilder().u8(9).u8(0x1F).u8(4).repeat(2, 11).bytes,               // a sound with every field
            ByteBuilder().u8(1).le16(12).u8(3).bytes, ByteBuilder().u8(2).le16(12).u8(3).bytes,
            {7}, {8},
        };
        ByteBuilder demo;
        for (const Bytes& message : messages) demo.le32(static_cast<int64_t>(message.size())).append(message);
        demo.le32(-1);
        std::string listing = round_trip(demo.bytes, true);
        EXPECT_EQ(raw_lines(listing), 0u) << listing;
        EXPECT_NE(listing.find("svc_frame serverframe=7 deltaframe=6" +
                               std::string(protocol == 26 ? "" : " suppresscount=0") + " areabits=ff01\n"),
                  std::string::npos);
        EXPECT_NE(listing.find("\nentity number=5 origin2=2\n"), std::string::npos);
        // Steam with an id carries a wait; with id -1 none.
        EXPECT_NE(listing.find("svc_temp_entity type=40 id=4369 count=17 origin=546.125,546.125,546.125 dir=17 "
                               "color=17 magnitude=4369 wait=286331153\n"),
                  std::string::npos);
        EXPECT_NE(listing.find("svc_temp_entity type=40 id=-1 count=1 "), std::string::npos);
        EXPECT_NE(listing.find("svc_temp_entity type=0 origin=546.125,546.125,546.125 dir=17\n"), std::string::npos);
    }
}

// What does not decode stays as raw lines, and still builds back: damage
// of every kind, cut short anywhere.
TEST(Listing, DamagedInputsDumpAndBuildBackByteForByte) {
    ByteBuilder quake;
    quake.chars("3\n");
    quake_fixture::block(quake, quake_fixture::level_start_messages("T", "maps/e1m1.bsp"));
    quake_fixture::block(quake, ByteBuilder().u8(0x07).le32(0).u8(0x24).u8(0x08).text("after an unknown code").bytes);
    quake_fixture::block(quake, ByteBuilder().u8(0x08).chars("a print the block cuts").bytes);
    quake_fixture::block(quake, ByteBuilder().u8(0x0B).le32(16).bytes);  // a server info of an unknown protocol
    quake.le32(70000).repeat(0x41, 20);                                  // a damaged length
    ByteBuilder quake2;
    for (const Bytes& message : {q2::server_data("x"), ByteBuilder().u8(0).u8(0x30).append(q2::nop()).bytes,
                                 ByteBuilder().u8(3).u8(32).append(q2::nop()).bytes,  // a temp entity of no type
                                 ByteBuilder().u8(18).u8(0x02).u8(5).u8(1).bytes}) {  // an entity list cut short
        quake2.le32(static_cast<int64_t>(message.size())).append(message);
    }
    quake2.le32(-1).le32(5).u8(6);  // the end mark, then a block the input cuts off
    for (bool quake2_game : {false, true}) {
        const Bytes& whole = quake2_game ? quake2.bytes : quake.bytes;
        for (size_t size = 0; size <= whole.size(); ++size) {
            SCOPED_TRACE(std::to_string(size) + " bytes");
            round_trip(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)), quake2_game);
        }
    }
    std::string q2_listing = dump(quake2.bytes, true);
    EXPECT_NE(q2_listing.find("block offset=25\nraw 0030\nsvc_nop\n"), std::string::npos) << q2_listing;
    EXPECT_NE(q2_listing.find("raw 0320\nsvc_nop\n"), std::string::npos);
    EXPECT_NE(q2_listing.find("endblock offset="), std::string::npos);
    EXPECT_NE(q2_listing.find(" length=5\nsvc_nop\n"), std::string::npos);
    std::string q_listing = dump(quake.bytes, false);
    EXPECT_NE(q_listing.find("header text=\"3\\n\"\n"), std::string::npos);
    EXPECT_NE(q_listing.find("svc_time time=0\nraw 2408"), std::string::npos) << q_listing;
    EXPECT_NE(q_listing.find("\ntail offset="), std::string::npos);
}

// A recording of the test release (server data of code 7, protocol 25) and
// one of a later protocol are none of the layouts: raw after the server data.
TEST(Quake2Listing, OtherProtocolsAreRawFromTheirServerData) {
    ByteBuilder test_release;
    Bytes opening = ByteBuilder().u8(7).le32(25).le32(1).u8(0).text("x").bytes;
    test_release.le32(static_cast<int64_t>(opening.size())).append(opening).le32(1).u8(6);
    std::string listing = round_trip(test_release.bytes, true);
    EXPECT_EQ(listing.find("svc_"), std::string::npos) << listing;

    ByteBuilder later;
    Bytes first = ByteBuilder().append(q2::print("p")).append(q2::server_data("x", 56)).bytes;
    later.le32(static_cast<int64_t>(first.size())).append(first).le32(1).u8(6);
    listing = round_trip(later.bytes, true);
    EXPECT_NE(listing.find("svc_print level=2 text=\"p\"\nraw 0c38000000"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("svc_nop"), std::string::npos);
}

// The rewrite measures messages by message_end, the listing by its own
// decoder: both must end every message at the same byte. Returns the
// messages compared.
size_t expect_same_message_ends(const Bytes& block, int32_t& protocol, bool& other_protocol) {
    const int32_t length = static_cast<int32_t>(block.size());
    size_t compared = 0;
    for (int32_t pos = 0; pos < length;) {
        int32_t end = message_end(block.data(), length, pos, protocol);
        int64_t listed = quake2_listing_message_end(block.data(), block.size(), static_cast<size_t>(pos), protocol);
        if (listed == -2) {
            other_protocol = true;
            return compared;
        }
        EXPECT_EQ(listed, end > length ? -1 : end) << "message " << int{block[static_cast<size_t>(pos)]} << " at " << pos;
        ++compared;
        if (block[static_cast<size_t>(pos)] == SVC_SERVER_DATA && end <= length) {
            protocol = static_cast<int32_t>(block[static_cast<size_t>(pos) + 1] | block[static_cast<size_t>(pos) + 2] << 8);
        }
        pos = end;
    }
    return compared;
}

TEST(Quake2Listing, EndsEveryMessageOfTheRealDemosWhereTheRewriteDoes) {
    REQUIRE_REAL_DEMOS();
    size_t compared = 0;
    for (const char* name : {"q2-libq2-test.dm2", "q2-libq2-testduel.dm2", "q2-q2demo-myr.dm2",
                             "q2-mission64-demo1-kmq2p56.dm2"}) {
        SCOPED_TRACE(name);
        Bytes demo = read_file(real_demos_dir() + "/" + name);
        int32_t protocol = NEWEST_PROTOCOL;
        bool other_protocol = false;
        for (size_t pos = 0; pos + 4 <= demo.size() && !other_protocol;) {
            int32_t length = static_cast<int32_t>(demo[pos] | demo[pos + 1] << 8 | demo[pos + 2] << 16 |
                                                  static_cast<uint32_t>(demo[pos + 3]) << 24);
            pos += 4;
            if (length < 0 || static_cast<size_t>(length) > demo.size() - pos) break;
            Bytes block(demo.begin() + static_cast<std::ptrdiff_t>(pos),
                        demo.begin() + static_cast<std::ptrdiff_t>(pos) + length);
            compared += expect_same_message_ends(block, protocol, other_protocol);
            pos += static_cast<size_t>(length);
        }
    }
    EXPECT_GT(compared, 50000u);
}

// The splitter walks Quake blocks by the same table the listing decodes
// by: both stop at the same message, block by block. Returns the blocks.
size_t expect_same_quake_stops(const Bytes& demo) {
    size_t pos = 0;
    while (pos < demo.size() && demo[pos] != '\n') ++pos;
    ++pos;
    QuakeMessageWalk walk;
    begin_quake_message_walk(walk);
    size_t blocks = 0;
    while (pos + 16 <= demo.size()) {
        uint32_t length = demo[pos] | demo[pos + 1] << 8 | demo[pos + 2] << 16 | static_cast<uint32_t>(demo[pos + 3]) << 24;
        if (length > 65536 || length > demo.size() - pos - 16) break;
        const uint8_t* messages = demo.data() + pos + 16;
        size_t listed = quake_listing_decoded_length(messages, length, walk.protocol, walk.protocol_flags);
        QuakeMessageReport report;
        walk_quake_messages(walk, messages, length, report);
        EXPECT_EQ(listed, report.end) << "block at " << pos;
        ++blocks;
        pos += 16 + length;
    }
    return blocks;
}

TEST(QuakeListing, StopsInEveryRealDemoWhereTheSplittersWalkDoes) {
    REQUIRE_REAL_DEMOS();
    size_t blocks = 0;
    for (const auto& entry : std::filesystem::directory_iterator(real_demos_dir())) {
        if (entry.path().extension() != ".dem") continue;
        SCOPED_TRACE(entry.path().filename().string());
        blocks += expect_same_quake_stops(read_file(entry.path().string()));
    }
    EXPECT_GT(blocks, 50000u);
}

TEST(Listing, EveryRealDemoBuildsBackFromItsDump) {
    REQUIRE_REAL_DEMOS();
    size_t demos = 0;
    for (const auto& entry : std::filesystem::directory_iterator(real_demos_dir())) {
        std::string name = entry.path().filename().string();
        bool quake2 = name.size() > 4 && name.substr(name.size() - 4) == ".dm2";
        if (!quake2 && (name.size() < 4 || name.substr(name.size() - 4) != ".dem")) continue;
        SCOPED_TRACE(name);
        ++demos;
        std::string listing = round_trip(read_file(entry.path().string()), quake2);
        // Only the demos of protocols these layouts do not describe hold
        // raw lines.
        bool other_protocol = name.find("p25") != std::string::npos || name.find("p56") != std::string::npos;
        EXPECT_EQ(raw_lines(listing) > 0, other_protocol);
    }
    EXPECT_GE(demos, 24u);
}

}  // namespace
