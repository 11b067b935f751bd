#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quake2/message_walker.h"
#include "quake2_builder.h"
#include "rewrite_fixture.h"

namespace {

struct WalkCase {
    std::string label;
    Bytes block;
    Bytes written;
    std::string printed = "";  // what the walk reports: only damage is reported
};

// Server data of protocol 25, which the rewrite refuses: the walk stops at
// its code byte, so behind a block's messages it shows exactly where the
// walker took the last of them to end. A message measured too long would
// otherwise swallow what follows it, or be cut at the block's end, and be
// copied all the same.
const Bytes STOP = q2::server_data("stop", 25);

std::string stop_line(size_t offset) {
    return "Server data of protocol 25 at offset " + std::to_string(offset) +
           ": only protocols 26 to 34 can be rewritten; stopping here.\n";
}

// Walks each block and checks what was written and printed. A block the
// walk reports nothing for is walked with STOP behind it, which must stop the
// walk right at the block's end; the length field then counts the bytes
// written and STOP's, not walked. A damaged block is walked as it is, and
// the field must equal the bytes written.
void expect_walks(const std::vector<WalkCase>& cases, int protocol = 34) {
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.label);
        RewriteFixture f;
        f.st.protocol = protocol;
        bool intact = c.printed.empty();
        f.load(intact ? q2::concat({c.block, STOP}) : c.block);
        testing::internal::CaptureStdout();
        walk_block(f.st);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(f.written(), c.written);
        if (intact) {
            EXPECT_EQ(printed, stop_line(c.block.size()));
            EXPECT_EQ(f.st.read_pos, static_cast<int32_t>(c.block.size()));
            EXPECT_EQ(f.length_field(), static_cast<int32_t>(c.written.size() + STOP.size()));
        } else {
            EXPECT_EQ(printed, c.printed);
            EXPECT_EQ(f.length_field(), static_cast<int32_t>(c.written.size()));
        }
    }
}

Bytes filler(size_t n) { return ByteBuilder().repeat(0x41, n).bytes; }

TEST(WalkBlock, CopiedMessagesAndSkippedBytes) {
    Bytes sound_all = ByteBuilder().u8(9).u8(0x1F).u8(3).append(filler(11)).bytes;
    Bytes sound_none = ByteBuilder().u8(9).u8(0x00).u8(3).bytes;
    Bytes sound_high = ByteBuilder().u8(9).u8(0xE0).u8(3).bytes;
    Bytes inventory = ByteBuilder().u8(5).append(filler(512)).bytes;
    Bytes muzzle = ByteBuilder().u8(1).append(filler(3)).bytes;
    Bytes muzzle2 = ByteBuilder().u8(2).append(filler(3)).bytes;
    expect_walks({
        {"zero bytes write nothing", {0, 0, 0, 0}, {}},
        {"codes above 20 are skipped", {21, 6, 200, 255}, {6}},
        {"muzzle flash", muzzle, muzzle},
        {"monster muzzle flash", muzzle2, muzzle2},
        {"inventory", inventory, inventory},
        {"no-op, disconnect, reconnect", {6, 7, 8}, {6, 7, 8}},
        {"texts", q2::concat({q2::print("hello\n"), q2::center_print("centre"), q2::config_string(5, "x")}),
         q2::concat({q2::print("hello\n"), q2::center_print("centre"), q2::config_string(5, "x")})},
        {"sound with every field, none, and only flags without fields",
         q2::concat({sound_all, sound_none, sound_high, {6}}), q2::concat({sound_all, sound_none, sound_high, {6}})},
    });
    // The game's sound with every field: code, flags, sound index, volume,
    // attenuation, offset, entity and channel (2), position (6). The walk
    // measures each of the three as one message of that size.
    struct Sized {
        const Bytes& message;
        int32_t size;
    } sounds[] = {{sound_all, 14}, {sound_none, 3}, {sound_high, 3}};
    for (const Sized& sized : sounds) {
        EXPECT_EQ(message_end(sized.message.data(), static_cast<int32_t>(sized.message.size()), 0, 34), sized.size);
    }
}

TEST(WalkBlock, TempEntityPayloadsByType) {
    struct Sized {
        int type;
        size_t message;
    };
    // The game's own sizes, the mission packs' types included.
    std::vector<Sized> sizes = {{24, 22}, {26, 9}, {27, 14}, {28, 8}, {0, 9}, {3, 14}, {10, 11}, {16, 16},
                                {29, 11}, {30, 9}, {31, 14}, {33, 18}, {34, 14}, {35, 8}, {36, 10},
                                {37, 15}, {38, 16}, {39, 16}, {41, 14}, {42, 9}, {44, 9}, {45, 8},
                                {46, 9}, {47, 8}, {49, 8}, {50, 10}, {51, 8}, {54, 8}, {55, 9}};
    std::vector<WalkCase> cases;
    for (const Sized& s : sizes) {
        Bytes message = q2::temp_entity(s.type, s.message - 2);
        cases.push_back({"type " + std::to_string(s.type), message, message});
    }
    // Type 40 carries four bytes more unless its payload starts FF FF.
    Bytes short40 = ByteBuilder().u8(3).u8(40).u8(0xFF).u8(0xFF).append(filler(11)).bytes;
    Bytes long40 = ByteBuilder().u8(3).u8(40).u8(0x01).u8(0xFF).append(filler(15)).bytes;
    cases.push_back({"type 40 short", short40, short40});
    cases.push_back({"type 40 long", long40, long40});
    expect_walks(cases);
    EXPECT_EQ(temp_entity_payload(32), -1);
    EXPECT_EQ(temp_entity_payload(56), -1);
    EXPECT_EQ(temp_entity_payload(255), -1);
}

TEST(WalkBlock, BadTempEntityTypeIsReportedAndTheWalkGoesOn) {
    for (int type : {32, 56, 255}) {
        RewriteFixture f;
        // After the bad type the walk reads on: 6 is a no-op, 0 is skipped.
        Bytes block = ByteBuilder().u8(3).u8(type).u8(6).u8(0).u8(6).bytes;
        f.load(block);
        testing::internal::CaptureStdout();
        walk_block(f.st);
        std::string printed = testing::internal::GetCapturedStdout();
        char expected[96];
        std::snprintf(expected, sizeof expected, "CL_ParseTEnt: bad type=%d\n03 %02X 06 00 06 \n", type, type);
        EXPECT_EQ(printed, expected);
        EXPECT_EQ(f.written(), (Bytes{3, static_cast<uint8_t>(type), 6, 6}));
        EXPECT_EQ(f.length_field(), 4);
    }
}

TEST(WalkBlock, StuffTexts) {
    Bytes precache_long = q2::stuff_text("precache 42\n");
    Bytes precache_blanked = q2::stuff_text("precache   \n");
    expect_walks({
        {"cmd is dropped", q2::concat({q2::stuff_text("cmd say hi\n"), {6}}), {6}},
        {"CMD and Cmd too", q2::concat({q2::stuff_text("CMD x"), q2::stuff_text("Cmd"), {6}}), {6}},
        {"cm and cd are copied", q2::concat({q2::stuff_text("cm"), q2::stuff_text("cd")}),
         q2::concat({q2::stuff_text("cm"), q2::stuff_text("cd")})},
        {"precache's argument is blanked", precache_long, precache_blanked},
        {"precache and a newline alone", q2::stuff_text("precache\n"), q2::stuff_text("precache\n")},
        {"precache and two characters: the first is blanked", q2::stuff_text("precacheXY"),
         q2::stuff_text("precache Y")},
        {"cmd before precache", q2::stuff_text("cmdprecache 1\n"), {}},
        {"other texts", q2::stuff_text("reconnect\n"), q2::stuff_text("reconnect\n")},
    });
    EXPECT_EQ(precache_long.size(), 14u);
}

TEST(WalkBlock, DownloadsBecomeFourNoOps) {
    const std::string CUT_AT_0 = "Message 16 at offset 0 runs past the end of its block: the demo is damaged there.\n";
    expect_walks({
        {"refusal, size -1", q2::concat({q2::download(-1, 0, 0), {7}}), {6, 6, 6, 6, 7}},
        {"empty chunk", q2::download(0, 100, 0), {6, 6, 6, 6}},
        {"a chunk of data", q2::concat({q2::download(300, 50, 300), {7}}), {6, 6, 6, 6, 7}},
        {"cut by the block end", ByteBuilder().u8(16).le16(300).u8(5).append(filler(10)).bytes, {6, 6, 6, 6},
         CUT_AT_0},
        {"code and one byte", {16, 1}, {6, 6}, CUT_AT_0},
    });
}

TEST(WalkBlock, LayoutsGoThroughTheLayoutRules) {
    std::string early_client = "client 0 0 0 0 0 0 0 0 0";  // 23+ characters
    expect_walks({
        {"short layouts are copied", q2::layout("xv 0 yv 0 string x"), q2::layout("xv 0 yv 0 string x")},
        {"an early client layout is dropped", q2::concat({q2::layout(early_client), {6}}), {6}},
        {"a client layout of 22 characters stays", q2::layout("client 0 0 0 0 0 0 0 0"), q2::layout("client 0 0 0 0 0 0 0 0")},
    });
}

TEST(WalkBlock, FramesOfBothLayouts) {
    Bytes area = {0xAB, 0xCD};
    Bytes p26 = q2::frame(100, 99, 26, area);
    Bytes p34 = q2::frame(100, 99, 34, area);
    EXPECT_EQ(q2::frame(1, 0, 26).size(), 10u);
    EXPECT_EQ(q2::frame(1, 0, 34).size(), 11u);
    expect_walks({{"protocol 26", q2::concat({p26, {6}}), q2::concat({p26, {6}})}}, 26);
    expect_walks({{"protocol 34", q2::concat({p34, {6}}), q2::concat({p34, {6}})}}, 34);
    RewriteFixture f;
    f.st.protocol = 34;
    f.load(p34);
    testing::internal::CaptureStdout();
    walk_block(f.st);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(f.st.last_server_frame, 100);
    EXPECT_EQ(f.st.frame_seen, 1);
}

TEST(WalkBlock, ServerDataSetsTheAttractLoopFlagAndReports) {
    RewriteFixture f;
    Bytes block = q2::concat({q2::nop(), q2::server_data("The Edge", 31, 0), q2::map_config("q2dm1.bsp")});
    f.load(block);
    f.st.file_offset = 104;
    testing::internal::CaptureStdout();
    walk_block(f.st);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "New map found: The Edge\n  offset: 105  block: 100\n    Demo mapname: q2dm1.bsp\n");
    Bytes expected = q2::concat({q2::nop(), q2::server_data("The Edge", 31, 1), q2::map_config("q2dm1.bsp")});
    EXPECT_EQ(f.written(), expected);
    EXPECT_EQ(f.length_field(), static_cast<int32_t>(block.size()));
    EXPECT_EQ(f.st.protocol, 31);
    EXPECT_EQ(std::string(f.st.map_name), "q2dm1.bsp");
    EXPECT_EQ(f.st.first_level, 0);
}

TEST(WalkBlock, MapNameIsTakenOnlyAfterServerData) {
    RewriteFixture f;
    f.load(q2::config_string(33, "MAPS/arena.bsp"));
    testing::internal::CaptureStdout();
    walk_block(f.st);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(std::string(f.st.map_name), "");

    f.st.first_level = 0;  // a server data has been seen
    f.load(q2::concat({q2::config_string(33, "MAPS/arena.bsp"), q2::config_string(34, "maps/second.bsp")}));
    testing::internal::CaptureStdout();
    walk_block(f.st);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "    Demo mapname: arena.bsp\n    Demo mapname: second.bsp\n");
    EXPECT_EQ(std::string(f.st.map_name), "second.bsp") << "the last one wins";
}

TEST(WalkBlock, LongMapNamesAreCutKeepingAShortExtension) {
    struct Case {
        std::string name;
        std::string kept;
    } cases[] = {
        {std::string(51, 'L'), std::string(51, 'L')},
        {std::string(47, 'L') + ".bsp", std::string(47, 'L') + ".bsp"},
        {std::string(80, 'L') + ".bsp", std::string(47, 'L') + ".bsp"},
        {std::string(80, 'L'), std::string(51, 'L')},
        {std::string(60, 'L') + ".abcdefg", std::string(43, 'L') + ".abcdefg"},
        {std::string(60, 'L') + ".abcdefgh", std::string(51, 'L')},
        {std::string(20, 'L') + "." + std::string(60, 'x'), std::string(20, 'L') + "." + std::string(30, 'x')},
    };
    for (const Case& c : cases) {
        RewriteFixture f;
        f.st.first_level = 0;  // a server data has been seen
        f.load(q2::map_config(c.name));
        testing::internal::CaptureStdout();
        walk_block(f.st);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "    Demo mapname: " + c.kept + "\n") << c.name;
        EXPECT_EQ(std::string(f.st.map_name), c.kept) << c.name;
    }
}

TEST(WalkBlock, MessagesRunningPastTheBlockEnd) {
    // Each is cut inside its fields or text; the copy goes as far as the block.
    std::vector<Bytes> cut = {
        {1, 0x41},
        {5, 1, 2, 3},
        ByteBuilder().u8(10).u8(2).chars("no zero").bytes,
        ByteBuilder().u8(13).u8(33).bytes,
        ByteBuilder().u8(13).le16(33).chars("maps/cut").bytes,
        {9, 0x1F, 3, 1},
        {3, 24, 1, 2},
        {3},
        {20, 1, 0, 0},
        ByteBuilder().u8(20).le32(5).le32(4).u8(0).u8(200).u8(1).bytes,
        ByteBuilder().u8(4).chars("xv 0 yv 0 string unended text of a layout").bytes,
        {14, 0xFF},
        {17, 0xFF, 0xFF, 1, 2},
    };
    std::vector<std::pair<Bytes, Bytes>> dropped = {
        {ByteBuilder().u8(11).chars("cmd x").bytes, {}},
        {ByteBuilder().u8(4).chars("client 0 0 0 0 0 0 0 0 0 0").bytes, {}},
        {ByteBuilder().u8(16).le16(10).u8(0).u8(1).bytes, {6, 6, 6, 6}},
    };
    for (const Bytes& message : cut) dropped.push_back({message, message});
    for (const auto& [message, written] : dropped) {
        // Behind a no-op, so the cut message's offset is not 0.
        expect_walks({{"cut message", q2::concat({q2::nop(), message}), q2::concat({q2::nop(), written}),
                       "Message " + std::to_string(message[0]) +
                           " at offset 1 runs past the end of its block: the demo is damaged there.\n"}});
    }
}

TEST(WalkBlock, UnsupportedProtocolStopsTheRewrite) {
    for (int protocol : {25, 35, 56, -1}) {
        SCOPED_TRACE(protocol);
        RewriteFixture f;
        Bytes block = q2::concat({q2::nop(), q2::server_data("x", protocol), q2::nop()});
        f.load(block);
        f.st.file_offset = 4;
        testing::internal::CaptureStdout();
        walk_block(f.st);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Server data of protocol " + std::to_string(protocol) +
                      " at offset 5: only protocols 26 to 34 can be rewritten; stopping here.\n");
        EXPECT_EQ(f.st.rewrite_stopped, 1);
        EXPECT_EQ(f.st.exit_status, 3);
        EXPECT_EQ(f.st.read_pos, 1);
    }
    // Cut before the end of its protocol field, it is damage, not a level:
    // dropped, with the cut-message line, and the walk goes on.
    RewriteFixture f;
    f.load({6, 12, 34, 0});
    testing::internal::CaptureStdout();
    walk_block(f.st);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Message 12 at offset 1 runs past the end of its block: the demo is damaged there.\n");
    EXPECT_EQ(f.written(), Bytes{6});
    EXPECT_EQ(f.length_field(), 1);
    EXPECT_EQ(f.st.exit_status, 0);
    EXPECT_EQ(f.st.first_level, 1);
}

}  // namespace
