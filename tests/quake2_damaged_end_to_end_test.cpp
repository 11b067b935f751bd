// Damaged and hostile Quake 2 demos, run through the real binary: each gets
// the behaviour the README promises, with a line where something is cut.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quake2_builder.h"
#include "quake2_run.h"
#include "scratch.h"

namespace {

// The content of a level's opening block, still without its length; `q2::blocks` adds that. The
// inputs pass 0 for `attract` and the expected level files pass 1, so the tests also pin that the
// tool changes this value when it writes a level.
Bytes level_start(const std::string& map, int attract) {
    return q2::concat({q2::server_data("Damaged", 34, attract), q2::map_config(map)});
}

// Offset 4 is where the first block's content begins, just after its four-byte length. The title
// must stay the one `level_start` gives.
std::string head_lines(const std::string& map) {
    return BANNER + "New map found: Damaged\n  offset: 4  block: 0\n    Demo mapname: " + map + "\n";
}

struct DamageCase {
    const char* label;
    std::vector<Bytes> blocks;         // after the level's first block
    // Joined on after `q2::blocks` has framed the rest, so it can hold lengths that are false or
    // cut short.
    Bytes raw_tail;                    // bytes after those blocks
    std::string lines;                 // printed after the level report
    std::vector<Bytes> written;        // blocks of the level file after its first
};

TEST(Quake2Damage, EachDamageIsCutWithALineAndTheRestKept) {
    Bytes frame = q2::game_frame(5);
    size_t after_first = q2::blocks({level_start("d.bsp", 0)}).size();
    // One number with two uses below: where the third block's length begins when the second block
    // is a lone frame, and where the message after the frame begins when the second block holds
    // more. Both are the first block, four bytes of length and the frame.
    size_t after_second = after_first + 4 + frame.size();
    std::string at_second = std::to_string(after_second);
    Bytes unended_print = ByteBuilder().u8(10).u8(2).chars("no end").bytes;
    Bytes long_mask = ByteBuilder().u8(18).u8(0x81).u8(0x01).u8(0x05).u8(0x00).u8(0x01).bytes;
    // A length above 65536 ends the reading, while one of zero or less is passed over silently and
    // the frame behind it is kept. A message running past its block leaves that block written
    // whole, except for cut server data: its two bytes are dropped and the next block still
    // follows.
    std::vector<DamageCase> cases = {
        {"a length just over the largest block", {frame}, ByteBuilder().le32(65537).repeat(6, 70).bytes,
         "Block length 65537 at offset " + at_second + " is beyond 65536 bytes: the demo is damaged there; stopping.\n",
         {frame}},
        {"a huge length", {frame}, ByteBuilder().le32(0x7FFFFFFF).bytes,
         "Block length 2147483647 at offset " + at_second + " is beyond 65536 bytes: the demo is damaged there; stopping.\n",
         {frame}},
        {"lengths of 0, -1 and the smallest", {frame}, ByteBuilder().le32(0).le32(-1).le32(INT32_MIN).append(q2::blocks({frame})).bytes,
         "", {frame, frame}},
        {"server data cut at the very end of a block", {q2::concat({frame, {12, 34}}), frame}, {},
         "Message 12 at offset " + std::to_string(after_first + 4 + frame.size()) +
             " runs past the end of its block: the demo is damaged there.\n",
         {frame, frame}},
        {"a text without its zero byte", {q2::concat({frame, unended_print})}, {},
         "Message 10 at offset " + std::to_string(after_first + 4 + frame.size()) +
             " runs past the end of its block: the demo is damaged there.\n",
         {q2::concat({frame, unended_print})}},
        {"a mask announcing more bytes than the block holds", {q2::concat({frame, long_mask})}, {},
         "Message 18 at offset " + std::to_string(after_first + 4 + frame.size()) +
             " runs past the end of its block: the demo is damaged there.\n",
         {q2::concat({frame, long_mask})}},
        {"a block cut by the end of the file", {frame}, ByteBuilder().le32(500).repeat(6, 20).bytes,
         "Demo ends inside the block at offset " + at_second + " (20 of its 500 bytes); the block is dropped.\n",
         {frame}},
        {"a length field cut by the end of the file", {frame}, {0xFF},
         "Demo ends inside a block length at offset " + at_second + "; the last 1 bytes are dropped.\n", {frame}},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Bytes> in = {level_start("d.bsp", 0)};
        in.insert(in.end(), c.blocks.begin(), c.blocks.end());
        Quake2Run run = run_quake2_split(q2::concat({q2::blocks(in), c.raw_tail}));
        // The whole output is compared, so an extra line or a changed order fails too.
        EXPECT_EQ(run.result.status, 0);
        // The level is named once it is complete, after what its blocks said.
        EXPECT_EQ(run.result.out, head_lines("d.bsp") + c.lines + "Writing demo to: d.dm2\n");
        std::vector<Bytes> out = {level_start("d.bsp", 1)};
        out.insert(out.end(), c.written.begin(), c.written.end());
        expect_files(run, {{"d.dm2", q2::blocks(out)}});
    }
}

// A block is shown in hex once, after the first message in it that cannot
// be read, however many such messages it holds; the next bad block is
// shown again.
TEST(Quake2Damage, EachBadBlockIsShownInHexOnce) {
    auto hex_lines = [](const Bytes& bytes) {
        std::string out;
        // Two digits, a space and the closing zero byte.
        char cell[4];
        for (size_t i = 0; i < bytes.size(); ++i) {
            std::snprintf(cell, sizeof cell, "%02X ", bytes[i]);
            out += cell;
            // The second condition ends a short last row; with 32 bytes both hold at the last one,
            // yet only one newline is added.
            if (i % 16 == 15 || i + 1 == bytes.size()) out += "\n";
        }
        return out;
    };
    Bytes frame = q2::game_frame(5);
    Bytes bad = ByteBuilder().u8(3).u8(109).bytes;  // a temp entity of a type the game does not know
    // The second complaint can only appear if reading goes on after the first bad message, through
    // the no-op.
    Bytes twice = q2::concat({frame, bad, q2::nop(), bad});
    Bytes once = q2::concat({q2::game_frame(6), bad});
    Quake2Run run = run_quake2_split(q2::blocks({level_start("d.bsp", 0), twice, once}));
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, head_lines("d.bsp") + "CL_ParseTEnt: bad type=109\n" + hex_lines(twice) +
                                  "CL_ParseTEnt: bad type=109\n" + "CL_ParseTEnt: bad type=109\n" + hex_lines(once) +
                                  "Writing demo to: d.dm2\n");
}

// A name ending in .bsp becomes .dm2, others get no extension. Only the first dash of "--help" is
// replaced. Long names are cut to 51 characters in all: 47 and ".dm2", or 51 without an extension.
TEST(Quake2Damage, HostileMapNamesStayInTheCurrentDirectory) {
    struct Case {
        std::string map;
        std::string file;
    } cases[] = {
        {"..", "unnamed.dm2"},
        {"../../x", "unnamed.dm2"},
        {"-rf.bsp", "_rf.dm2"},
        {"--help", "_-help"},
        {"C:x", "C_x"},
        {"/abs/path.bsp", "_abs_path.dm2"},
        {"sub\\dir.bsp", "sub_dir.dm2"},
        {std::string(300, 'm') + ".bsp", std::string(47, 'm') + ".dm2"},
        {std::string(300, 'm'), std::string(51, 'm')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map.substr(0, 40));
        Quake2Run run = run_quake2_split(q2::blocks({level_start(c.map, 0), q2::game_frame(1)}));
        EXPECT_EQ(run.result.status, 0);
        // Must stop the test here, since the next line reads the first entry of `files`.
        ASSERT_EQ(run.files.size(), 1u);
        EXPECT_TRUE(run.files.count(c.file)) << run.files.begin()->first;
        // Only the file's name is altered: the map name inside the demo stays as it was given,
        // even at 300 characters.
        expect_files(run, {{c.file, q2::blocks({level_start(c.map, 1), q2::game_frame(1)})}});
    }
}

}  // namespace
