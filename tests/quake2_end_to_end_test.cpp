// Quake 2 demo rewriting, run through the real binary in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quake2_builder.h"
#include "quake2_run.h"
#include "scratch.h"

namespace {

// The first offset is that of the server data message and the second that of its block's length
// field, so they differ by at least the 4 bytes of that field.
std::string report(const std::string& level, size_t message_offset, size_t block_offset) {
    return "New map found: " + level + "\n  offset: " + std::to_string(message_offset) +
           "  block: " + std::to_string(block_offset) + "\n";
}

std::string mapname(const std::string& map) { return "    Demo mapname: " + map + "\n"; }

// A demo assembled block by block, remembering where each block starts.
struct Demo {
    // The offsets point at the length fields, as they are taken before a block is appended. The
    // first message of a block therefore sits 4 bytes further on.
    ByteBuilder file;
    std::vector<size_t> block_offsets;
    Demo& add(const Bytes& messages) {
        block_offsets.push_back(file.size());
        q2::block(file, messages);
        return *this;
    }
    // Writes a length field with nothing behind it, for lengths such as 0 and -1 that no list of
    // messages could give.
    Demo& add_length(int32_t length) {
        block_offsets.push_back(file.size());
        file.le32(length);
        return *this;
    }
};

// The server data as the rewriter writes it: the attract-loop flag set.
Bytes level_start(const std::string& level, const std::string& map) {
    return q2::concat({q2::server_data(level, 34, 1), q2::map_config(map)});
}
// Differs from level_start in the flag alone, so both have the same size, and offsets and block
// lengths worked out from one hold for the other.
Bytes level_start_as_recorded(const std::string& level, const std::string& map) {
    return q2::concat({q2::server_data(level, 34, 0), q2::map_config(map)});
}

// Messages that come before any level go into the first level's file. What stands before a server
// data message in its own block is written to neither level: frame 2, the command and the "bye"
// are missing from both files.
TEST(Quake2Split, LevelsStartAtTheirServerData) {
    Demo demo;
    demo.add(q2::print("recorded before the level\n"));
    demo.add(level_start_as_recorded("Level One", "one.bsp"));
    demo.add(q2::game_frame(1));
    Bytes tail_of_one = q2::concat({q2::game_frame(2), q2::stuff_text("cmd say bye\n"), q2::print("bye\n")});
    demo.add(q2::concat({tail_of_one, level_start_as_recorded("Level Two", "two.bsp")}));
    demo.add(q2::game_frame(3));
    demo.add(level_start_as_recorded("Level Three", "three"));
    // A level that names no map keeps the map of the level before.
    demo.add(q2::server_data("Level Four", 34, 0));
    demo.add(q2::game_frame(4));

    Quake2Run run = run_quake2_split(demo.file.bytes);
    // Level Two begins in the middle of its block, so its offset adds the 4 bytes of the length
    // field and the messages ahead of it.
    size_t second_at = demo.block_offsets[3] + 4 + tail_of_one.size();
    EXPECT_EQ(run.result.status, 0);
    // Each level file is named once its level ends: at the next server
    // data, or at the end of the input.
    EXPECT_EQ(run.result.out, BANNER + report("Level One", demo.block_offsets[1] + 4, demo.block_offsets[1]) +
                                  mapname("one.bsp") + "Writing demo to: one.dm2\n" +
                                  report("Level Two", second_at, demo.block_offsets[3]) + mapname("two.bsp") +
                                  "Writing demo to: two.dm2\n" +
                                  report("Level Three", demo.block_offsets[5] + 4, demo.block_offsets[5]) +
                                  mapname("three") + "Writing demo to: three\n" +
                                  report("Level Four", demo.block_offsets[6] + 4, demo.block_offsets[6]) +
                                  "Writing demo to: three_1.dm2\n");
    // A map name without an extension is used as it stands, so Level Three goes to "three". Level
    // Four takes over that name, finds it used, and becomes three_1.dm2.
    expect_files(run, {
        {"one.dm2", q2::blocks({q2::print("recorded before the level\n"), level_start("Level One", "one.bsp"),
                            q2::game_frame(1)})},
        {"two.dm2", q2::blocks({level_start("Level Two", "two.bsp"), q2::game_frame(3)})},
        {"three", q2::blocks({level_start("Level Three", "three")})},
        {"three_1.dm2", q2::blocks({q2::server_data("Level Four", 34, 1), q2::game_frame(4)})},
    });
}

// Frames 101 to 112 make twelve blocks of one length. The first eleven are kept and the twelfth is
// dropped, so the frame after the run has to be pointed at one that is in the file.
TEST(Quake2Split, StallIsCutAndTheNextFrameDeltasFromItsStart) {
    Demo demo;
    demo.add(level_start_as_recorded("Stall", "stall.bsp"));
    std::vector<Bytes> expected = {level_start("Stall", "stall.bsp")};
    for (int i = 1; i <= 12; ++i) {
        demo.add(q2::game_frame(100 + i));
        if (i <= 11) expected.push_back(q2::game_frame(100 + i));
    }
    // The extra no-op makes this block one byte longer than those before it, which ends the run.
    Bytes after = q2::concat({q2::game_frame(113), q2::nop()});
    demo.add(after);
    // Frame 113 deltas from 112, which the player never saw: from 111 instead.
    expected.push_back(q2::concat({q2::frame(113, 111), Bytes(after.begin() + 11, after.end())}));
    demo.add(q2::game_frame(114));
    // Frame 114 keeps the delta it came with, because frame 113 was written.
    expected.push_back(q2::game_frame(114));
    Quake2Run run = run_quake2_split(demo.file.bytes);
    EXPECT_EQ(run.result.status, 0);
    expect_files(run, {{"stall.dm2", q2::blocks(expected)}});
}

// A layout text of 23 characters with "pause" at offset 18.
const std::string SHORT_PAUSE = "xv 0 yv 0 string xpause";

TEST(Quake2Split, PauseEndsAtTheEleventhFrame) {
    Demo demo;
    demo.add(level_start_as_recorded("Pause", "pause.bsp"));
    demo.add(q2::game_frame(1));
    demo.add(q2::concat({q2::game_frame(2), q2::layout(SHORT_PAUSE)}));
    // A growing number of no-ops gives these blocks different lengths, so a missing frame can be
    // put down to the pause and not to a stall.
    for (int i = 3; i <= 14; ++i) demo.add(q2::concat({q2::game_frame(i), ByteBuilder().repeat(6, static_cast<size_t>(i)).bytes}));
    Quake2Run run = run_quake2_split(demo.file.bytes);
    // The pause starts in its own block; frames 3 to 12 are held back, the
    // eleventh frame after the layout (13) ends it and is written.
    std::vector<Bytes> expected = {level_start("Pause", "pause.bsp"), q2::game_frame(1)};
    // Frame 13 comes out with its delta as recorded, unlike the frame after a stall.
    for (int i = 13; i <= 14; ++i) expected.push_back(q2::concat({q2::game_frame(i), ByteBuilder().repeat(6, static_cast<size_t>(i)).bytes}));
    EXPECT_EQ(run.result.status, 0);
    expect_files(run, {{"pause.dm2", q2::blocks(expected)}});
}

// A frame whose player info carries stat 13 with the value given.
Bytes frame_with_stat13(int server_frame, int stat13) {
    return q2::concat({q2::frame(server_frame, server_frame - 1), q2::player_info(0, {}, 1u << 13, {stat13}),
                       q2::packet_entities({})});
}

// The layout in the first block starts the pause, so that block is held back although its stat 13
// has a low byte of 0: the layout comes after the player info. Block 2 does not end the pause, and
// block 3 does and is itself written. This takes fewer than eleven frames, so the pause is not
// ended by the frame count.
TEST(Quake2Split, WithTheTimerStat13EndsAPause) {
    Demo demo;
    demo.add(level_start_as_recorded("Pause", "pause.bsp"));
    demo.add(q2::concat({frame_with_stat13(1, 0x0300), q2::layout(SHORT_PAUSE)}));
    demo.add(frame_with_stat13(2, 0x0203));  // low byte 3: still paused
    demo.add(frame_with_stat13(3, 0x0200));  // low byte 0: the pause ends here
    demo.add(frame_with_stat13(4, 0x0000));
    Quake2Run run = run_quake2_split(demo.file.bytes, {"-t"});
    EXPECT_EQ(run.result.status, 0);
    // Stat 13 is held at 1 in every player info written.
    expect_files(run, {{"pause.dm2", q2::blocks({level_start("Pause", "pause.bsp"), frame_with_stat13(3, 0x0201),
                                             frame_with_stat13(4, 0x0001)})}});
}

// A game frame followed by 0 to 2 no-ops, so that neighbouring blocks
// differ in length and never make a stall.
Bytes varied_frame(int i) {
    // The lengths repeat in steps of three, and two neighbours never match, whatever number the
    // first frame has.
    return q2::concat({q2::game_frame(i), ByteBuilder().repeat(6, static_cast<size_t>(i % 3)).bytes});
}

// The first frame of a level with -t: its empty stats mask gets stat 13 = 1.
Bytes first_frame_with_stat13(int i) {
    // The frame is spelled out here because the addition falls in its middle: the stat value has
    // to stand before the packet entities, so nothing can simply be appended to game_frame.
    return q2::concat({q2::frame(i, i - 1), q2::player_info(0x0002, ByteBuilder().repeat(0, 6).bytes, 1u << 13, {1}),
                       q2::packet_entities({q2::entity(0x01, 1, ByteBuilder().le16(i).bytes)}),
                       ByteBuilder().repeat(6, static_cast<size_t>(i % 3)).bytes});
}

// Ten frames make a second: the layout at frame 20 reads 0:00:02 and the one at frame 30 reads
// 0:00:03. Frame 10 gets none, and frames 21 to 29 and 31 show that it is not added to the frames
// between.
TEST(Quake2Split, TimerFirstShowsAtTheTwentiethFrame) {
    Demo demo;
    demo.add(level_start_as_recorded("Timed", "timed.bsp"));
    for (int i = 1; i <= 31; ++i) demo.add(varied_frame(i));
    Quake2Run run = run_quake2_split(demo.file.bytes, {"-t"});
    std::vector<Bytes> expected = {level_start("Timed", "timed.bsp")};
    for (int i = 1; i <= 31; ++i) {
        Bytes block = i == 1 ? first_frame_with_stat13(i) : varied_frame(i);
        // The layout goes to the very end of the block, behind the no-ops.
        if (i == 20) block = q2::concat({block, q2::layout("xr -60 yb -10 string2 \"0:00:02\" ")});
        if (i == 30) block = q2::concat({block, q2::layout("xr -60 yb -10 string2 \"0:00:03\" ")});
        expected.push_back(block);
    }
    EXPECT_EQ(run.result.status, 0);
    expect_files(run, {{"timed.dm2", q2::blocks(expected)}});
}

// The repeated span runs from the frame message to the end of its entities, so neither the no-op
// before it nor the print after it is repeated. A block without a frame is written once, and a
// count of 0 or below repeats nothing.
TEST(Quake2Split, SlowMotionRepeatsTheFrameSpan) {
    Demo demo;
    demo.add(level_start_as_recorded("Slow", "slow.bsp"));
    Bytes span = q2::game_frame(7);
    Bytes block = q2::concat({q2::nop(), span, q2::print("after\n")});
    demo.add(block);
    demo.add(q2::print("no frame here\n"));
    for (const char* option : {"-s2", "-s0", "-s-2"}) {
        SCOPED_TRACE(option);
        Quake2Run run = run_quake2_split(demo.file.bytes, {option});
        std::vector<Bytes> expected = {level_start("Slow", "slow.bsp"), block};
        if (std::string(option) == "-s2") {
            expected.push_back(span);
            expected.push_back(span);
        }
        expected.push_back(q2::print("no frame here\n"));
        EXPECT_EQ(run.result.status, 0);
        expect_files(run, {{"slow.dm2", q2::blocks(expected)}});
    }
}

// The repeats hold the frame as it was recorded, without the added stat 13 and without the timer's
// layout.
TEST(Quake2Split, SlowMotionWithTheTimerRepeatsNeitherAddition) {
    Demo demo;
    demo.add(level_start_as_recorded("Slow", "slow.bsp"));
    for (int i = 1; i <= 20; ++i) demo.add(varied_frame(i));
    Quake2Run run = run_quake2_split(demo.file.bytes, {"-t", "-s2"});
    std::vector<Bytes> expected = {level_start("Slow", "slow.bsp")};
    for (int i = 1; i <= 20; ++i) {
        Bytes written = i == 1 ? first_frame_with_stat13(i) : varied_frame(i);
        // The timer still waits for the twentieth recorded frame although sixty blocks with frames
        // are written by then, so repeats do not advance it.
        if (i == 20) written = q2::concat({written, q2::layout("xr -60 yb -10 string2 \"0:00:02\" ")});
        expected.push_back(written);
        expected.push_back(q2::game_frame(i));
        expected.push_back(q2::game_frame(i));
    }
    EXPECT_EQ(run.result.status, 0);
    expect_files(run, {{"slow.dm2", q2::blocks(expected)}});
}

// Zero and negative lengths, a block with just this configstrings command, and a block of five
// zero bytes are skipped without ending the run: frame 1 comes after them and is still written.
TEST(Quake2Split, BlocksThatCarryNothingAreNeverWritten) {
    Demo demo;
    demo.add(level_start_as_recorded("Empty", "empty.bsp"));
    demo.add_length(0);
    demo.add_length(-1);
    demo.add(q2::stuff_text("cmd configstrings 1 0\n"));
    demo.add(ByteBuilder().repeat(0, 5).bytes);
    demo.add(q2::game_frame(1));
    demo.add_length(-1);
    Quake2Run run = run_quake2_split(demo.file.bytes);
    EXPECT_EQ(run.result.status, 0);
    expect_files(run, {{"empty.dm2", q2::blocks({level_start("Empty", "empty.bsp"), q2::game_frame(1)})}});
}

// Without a level the run still succeeds, but it says so and leaves no file behind.
TEST(Quake2Split, EmptyInputLeavesNothing) {
    Quake2Run run = run_quake2_split({});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, BANNER + "No level found.\n");
    expect_files(run, {});
}

TEST(Quake2Split, BlocksWithoutAnyMapNameGetTheFallbackName) {
    Demo demo;
    demo.add(q2::print("no server data at all\n"));
    Quake2Run run = run_quake2_split(demo.file.bytes);
    EXPECT_EQ(run.result.status, 0);
    // There is no server data whose flag could be changed, so the output equals the input byte for
    // byte.
    expect_files(run, {{"unnamed.dm2", demo.file.bytes}});
}

// Each kind of damage at the end has its own message, but the status stays 0 and the blocks before
// it are written as usual. The offset reported is where the damaged block's length field starts,
// which here is the size of the good part.
TEST(Quake2Split, TruncatedInputKeepsEveryCompleteBlock) {
    Demo demo;
    demo.add(level_start_as_recorded("Cut", "cut.bsp"));
    demo.add(q2::game_frame(1));
    Bytes whole = demo.file.bytes;
    Bytes complete = q2::blocks({level_start("Cut", "cut.bsp"), q2::game_frame(1)});
    std::string prefix = BANNER + report("Cut", 4, 0) + mapname("cut.bsp");
    struct Case {
        const char* label;
        Bytes tail;
        std::string line;
    } cases[] = {
        {"inside a length field", {0x10, 0x00}, "Demo ends inside a block length at offset " + std::to_string(whole.size()) + "; the last 2 bytes are dropped.\n"},
        {"inside a block", ByteBuilder().le32(30).repeat(6, 12).bytes,
         "Demo ends inside the block at offset " + std::to_string(whole.size()) + " (12 of its 30 bytes); the block is dropped.\n"},
        {"a length beyond any block", ByteBuilder().le32(70000).repeat(6, 100).bytes,
         "Block length 70000 at offset " + std::to_string(whole.size()) + " is beyond 65536 bytes: the demo is damaged there; stopping.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Nothing after the damage is read, however good it looks.
        Bytes input = q2::concat({whole, c.tail, q2::blocks({q2::game_frame(9)})});
        // The first two tails, of 2 and 16 bytes, have to be the end of the input: a frame put
        // after them would supply the missing bytes and undo the cut. The third tail has 104 bytes
        // and keeps its frame, which must not be read.
        if (c.tail.size() < 100) input = q2::concat({whole, c.tail});
        Quake2Run run = run_quake2_split(input);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out, prefix + c.line + "Writing demo to: cut.dm2\n");
        expect_files(run, {{"cut.dm2", complete}});
    }
}

TEST(Quake2Split, BlocksUpToTheMaximumAreWalkedLikeAnyOther) {
    Demo demo;
    Bytes big = q2::concat({level_start_as_recorded("Big", "big.bsp"), ByteBuilder().repeat(6, 65536 - 60).bytes});
    // Brings the block to exactly 65536 bytes, the largest length accepted, whatever size the
    // level start has.
    big.resize(65536, 6);
    demo.add(big);
    demo.add(q2::game_frame(1));
    Quake2Run run = run_quake2_split(demo.file.bytes, {"-t"});
    Bytes rewritten = big;
    // The flag follows the message's code byte and two four-byte numbers, 1 + 4 + 4 = 9.
    rewritten[9] = 1;  // the attract-loop flag
    EXPECT_EQ(run.result.status, 0);
    // The frame after the large block still gets its stat 13 addition, which shows that the walk
    // kept its place through all 65536 bytes.
    expect_files(run, {{"big.dm2", q2::blocks({rewritten, q2::concat({q2::frame(1, 0), q2::player_info(0x0002, ByteBuilder().repeat(0, 6).bytes, 1u << 13, {1}),
                                                                   q2::packet_entities({q2::entity(0x01, 1, ByteBuilder().le16(1).bytes)})})})}});
}

// A file that was there before the run is not overwritten. It takes up the plain name, so the
// first level moves on to _1 and the second to _2.
TEST(Quake2Split, TwoLevelsOnOneMapWithAFileAlreadyThere) {
    Demo demo;
    demo.add(level_start_as_recorded("First", "arena.bsp"));
    demo.add(q2::game_frame(1));
    demo.add(level_start_as_recorded("Second", "arena.bsp"));
    demo.add(q2::game_frame(2));
    Quake2Run run = run_quake2_split(demo.file.bytes, {}, {{"arena.dm2", as_bytes("from an earlier run")}});
    EXPECT_EQ(run.result.status, 0);
    expect_files(run, {
        {"arena.dm2", as_bytes("from an earlier run")},
        {"arena_1.dm2", q2::blocks({level_start("First", "arena.bsp"), q2::game_frame(1)})},
        {"arena_2.dm2", q2::blocks({level_start("Second", "arena.bsp"), q2::game_frame(2)})},
    });
}

// An unsupported protocol ends the run with status 3, whether or not a level came before it.
TEST(Quake2Split, UnsupportedProtocolsAreRefused) {
    {
        SCOPED_TRACE("from the first server data: nothing is kept");
        Demo demo;
        demo.add(q2::print("before\n"));
        demo.add(q2::concat({q2::server_data("Old", 25), q2::map_config("old.bsp")}));
        demo.add(q2::game_frame(1));
        Quake2Run run = run_quake2_split(demo.file.bytes);
        EXPECT_EQ(run.result.status, 3);
        EXPECT_EQ(run.result.out, BANNER + "Server data of protocol 25 at offset " + std::to_string(demo.block_offsets[1] + 4) +
                                      ": only protocols 26 to 34 can be rewritten; stopping here.\n");
        // The print ahead of the refused level belongs to no valid level, so it does not get a
        // file of its own under the fallback name.
        expect_files(run, {});
    }
    {
        SCOPED_TRACE("after a valid level: that level is kept");
        Demo demo;
        demo.add(level_start_as_recorded("Good", "good.bsp"));
        demo.add(q2::game_frame(1));
        demo.add(q2::concat({q2::game_frame(2), q2::server_data("New", 56), q2::map_config("new.bsp")}));
        demo.add(q2::game_frame(3));
        Quake2Run run = run_quake2_split(demo.file.bytes);
        EXPECT_EQ(run.result.status, 3);
        // Frame 2 shares its block with the refused server data and is dropped with it, just as
        // when a supported level starts in the middle of a block.
        expect_files(run, {{"good.dm2", q2::blocks({level_start("Good", "good.bsp"), q2::game_frame(1)})}});
    }
}

TEST(Quake2Split, ATemporaryFileThatCannotBeCreatedGivesStatusTwo) {
    ScratchDir dir;
    Demo demo;
    demo.add(level_start_as_recorded("A", "a.bsp"));
    write_file(dir.file("in.dm2"), demo.file.bytes);
    // No file can be made in /proc, not even by root.
    RunResult r = run_dorvanel_in(dir.path, {"-o", "/proc", "in.dm2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, BANNER + "Error opening file: /proc/demo.tmp for writing.\n");
    // The one file left is the input itself, so the failed run put nothing into the directory it
    // was started from.
    EXPECT_EQ(files_in(dir.path).size(), 1u);
}

TEST(Quake2Split, OversizedAdditionsStayWithinTheGameLimit) {
    // Blocks of 1399 and 1400 bytes: the stat 13 addition waits for a later
    // player info, and the timer layout gets a block of its own.
    Demo demo;
    demo.add(level_start_as_recorded("Full", "full.bsp"));
    std::vector<Bytes> expected = {level_start("Full", "full.bsp")};
    for (int i = 1; i <= 20; ++i) {
        // Odd frames get 1400 bytes and even ones 1399, so neighbours differ and no stall is seen.
        // Two more bytes would make 1402 or 1401, both beyond 1400, so the addition finds no room
        // in any of the twenty blocks and each one comes out unchanged.
        Bytes block = q2::concat({q2::game_frame(i), ByteBuilder().repeat(6, 1399 + (i % 2) - q2::game_frame(i).size()).bytes});
        demo.add(block);
        expected.push_back(block);
        // The timer still shows at frame 20. Its layout does not fit into the full block, so it
        // follows as a separate one.
        if (i == 20) expected.push_back(q2::layout("xr -60 yb -10 string2 \"0:00:02\" "));
    }
    Quake2Run run = run_quake2_split(demo.file.bytes, {"-t"});
    EXPECT_EQ(run.result.status, 0);
    expect_files(run, {{"full.dm2", q2::blocks(expected)}});
    q2::BlockChain chain = q2::split_blocks(run.files["full.dm2"]);
    // Splitting the output again checks that its length fields lead from block to block up to the
    // end of the file.
    EXPECT_TRUE(chain.clean);
}

// Every level starts at its server data, whatever came just before it:
// the next level's file begins with the server-data block, holds nothing
// from before it, and no level file is empty.
TEST(Quake2Split, LevelStartsAreWholeWhateverPrecedesThem) {
    const Bytes pause = q2::layout("123456789012345678pause");
    // Frames of one length for a stall; the server-data block padded to it.
    auto padded = [](const Bytes& messages, size_t length) {
        Bytes out = messages;
        while (out.size() < length) out.push_back(6);  // no-ops
        return out;
    };
    std::vector<Bytes> b_frames;
    // Ten frames of one length are fewer than the eleven a stall lets through, so level B's own
    // frames are not cut in any case that uses them.
    for (int i = 100; i < 110; ++i) b_frames.push_back(q2::game_frame(i));
    std::vector<Bytes> b_expected = {level_start("B", "b.bsp")};
    b_expected.insert(b_expected.end(), b_frames.begin(), b_frames.end());

    struct Case {
        const char* label;
        std::vector<Bytes> blocks;           // the whole demo
        std::vector<std::string> options;
        std::map<std::string, Bytes> files;  // what the run leaves
    };
    std::vector<Case> cases;
    {
        // A short pause, one more frame, then the next level.
        std::vector<Bytes> demo = {level_start_as_recorded("A", "a.bsp"), q2::game_frame(1), pause,
                                   q2::game_frame(2), level_start_as_recorded("B", "b.bsp")};
        // Level B ends the pause after a single held frame, long before the eleventh, and its
        // frames must all be written.
        demo.insert(demo.end(), b_frames.begin(), b_frames.end());
        cases.push_back({"pause then server data", demo, {},
                         {{"a.dm2", q2::blocks({level_start("A", "a.bsp"), q2::game_frame(1)})},
                          {"b.dm2", q2::blocks(b_expected)}}});
    }
    {
        // The extra 40 bytes leave room to pad the server data block to the frames' length.
        // Padding can lengthen a block but not shorten it, so a longer level start would break the
        // run of equal lengths.
        size_t length = q2::game_frame(1).size() + 40;
        std::vector<Bytes> demo = {level_start_as_recorded("A", "a.bsp")};
        std::vector<Bytes> kept = {level_start("A", "a.bsp")};
        for (int i = 1; i <= 14; ++i) {
            demo.push_back(padded(q2::game_frame(i), length));
            // Frames 12 to 14 are the part of the stall that is left out.
            if (i <= 11) kept.push_back(padded(q2::game_frame(i), length));
        }
        // The next level's server data, in a block of the stall's length.
        demo.push_back(padded(level_start_as_recorded("B", "b.bsp"), length));
        demo.insert(demo.end(), b_frames.begin(), b_frames.end());
        std::vector<Bytes> b_kept = {padded(level_start("B", "b.bsp"), length)};
        b_kept.insert(b_kept.end(), b_frames.begin(), b_frames.end());
        cases.push_back({"server data inside a stall", demo, {},
                         {{"a.dm2", q2::blocks(kept)}, {"b.dm2", q2::blocks(b_kept)}}});
    }
    {
        // Blocks of one length run on from level A into level B, its
        // server data's block included: the run counts afresh from B's
        // start, so none of B's frames is cut as a stall.
        size_t length = q2::game_frame(1).size() + 40;
        std::vector<Bytes> demo = {level_start_as_recorded("A", "a.bsp")};
        std::vector<Bytes> a_kept = {level_start("A", "a.bsp")};
        for (int i = 1; i <= 8; ++i) {
            demo.push_back(padded(q2::game_frame(i), length));
            a_kept.push_back(padded(q2::game_frame(i), length));
        }
        demo.push_back(padded(level_start_as_recorded("B", "b.bsp"), length));
        std::vector<Bytes> b_kept = {padded(level_start("B", "b.bsp"), length)};
        // Together with level B's start, 17 blocks of one length follow each other. Counted per
        // level they are 8 and 9, both below the limit of eleven.
        for (int i = 20; i < 28; ++i) {
            demo.push_back(padded(q2::game_frame(i), length));
            b_kept.push_back(padded(q2::game_frame(i), length));
        }
        cases.push_back({"a run of one length across the level start", demo, {},
                         {{"a.dm2", q2::blocks(a_kept)}, {"b.dm2", q2::blocks(b_kept)}}});
    }
    {
        // A stall ends with the block that holds level B's server data and
        // its first frame, which deltas from nothing: that frame is B's,
        // never pointed at a frame of A.
        size_t length = q2::game_frame(1).size() + 40;
        std::vector<Bytes> demo = {level_start_as_recorded("A", "a.bsp")};
        std::vector<Bytes> a_kept = {level_start("A", "a.bsp")};
        for (int i = 1; i <= 14; ++i) {
            demo.push_back(padded(q2::game_frame(i), length));
            if (i <= 11) a_kept.push_back(padded(q2::game_frame(i), length));
        }
        // The delta of -1 must come out as it went in. After a stall the next frame is normally
        // pointed at the last one written, which here would be frame 11 of level A.
        Bytes whole_frame = q2::concat({q2::frame(300, -1), q2::player_info(0x0002, ByteBuilder().repeat(0, 6).bytes, 0),
                                        q2::packet_entities({q2::entity(0x01, 1, ByteBuilder().le16(3).bytes)})});
        demo.push_back(q2::concat({level_start_as_recorded("B", "b.bsp"), whole_frame}));
        demo.push_back(q2::game_frame(301));
        cases.push_back({"a stall ended by the next level's first block", demo, {},
                         {{"a.dm2", q2::blocks(a_kept)},
                          {"b.dm2", q2::blocks({q2::concat({level_start("B", "b.bsp"), whole_frame}),
                                                q2::game_frame(301)})}}});
    }
    {
        // A frame of level A, then level B's server data and entities, in
        // one block: slow motion repeats nothing of A into B.
        Bytes entities = q2::packet_entities({q2::entity(0x01, 1, ByteBuilder().le16(7).bytes)});
        // The frame has no entities of its own, and the next entity list in the block is level
        // B's. A frame start remembered across the server data would give a span that runs from
        // A's frame into B's entities.
        Bytes frame = q2::concat({q2::frame(5, 4), q2::player_info(0x0002, ByteBuilder().repeat(0, 6).bytes, 0)});
        std::vector<Bytes> demo = {level_start_as_recorded("A", "a.bsp"), q2::game_frame(1),
                                   q2::concat({frame, level_start_as_recorded("B", "b.bsp"), entities})};
        Bytes one = q2::game_frame(1);
        Bytes repeat_span = Bytes(one.begin(), one.end());
        // Frame 1 is repeated once as -s1 asks. Frame 5 is written to neither file, because it
        // stands ahead of the server data in its block, and B's block is not repeated either.
        cases.push_back({"frame, server data and entities in one block with -s1", demo, {"-s1"},
                         {{"a.dm2", q2::blocks({level_start("A", "a.bsp"), one, repeat_span})},
                          {"b.dm2", q2::blocks({q2::concat({level_start("B", "b.bsp"), entities})})}}});
    }
    {
        std::vector<Bytes> demo = {level_start_as_recorded("A", "a.bsp"), q2::game_frame(1),
                                   q2::concat({level_start_as_recorded("X", "x.bsp"), level_start_as_recorded("B", "b.bsp")})};
        demo.insert(demo.end(), b_frames.begin(), b_frames.end());
        std::vector<Bytes> b_first = b_expected;
        // Level X ends in the block where it starts and has nothing to write, so no x.dm2 is
        // expected, while level B starts as if X had not been there.
        cases.push_back({"two server data in one block: the first level is empty", demo, {},
                         {{"a.dm2", q2::blocks({level_start("A", "a.bsp"), q2::game_frame(1)})}, {"b.dm2", q2::blocks(b_first)}}});
    }
    {
        // Level P pauses at once and never plays: its file holds its start.
        std::vector<Bytes> demo = {level_start_as_recorded("A", "a.bsp"), q2::game_frame(1),
                                   q2::concat({level_start_as_recorded("P", "p.bsp"), pause}), q2::game_frame(2),
                                   q2::game_frame(3), level_start_as_recorded("B", "b.bsp")};
        demo.insert(demo.end(), b_frames.begin(), b_frames.end());
        // The block with a pause layout is normally held back, but this one also carries the
        // level's server data, so it is written whole, layout included. Frames 2 and 3 fall into
        // the pause and are left out.
        cases.push_back({"a level of paused blocks", demo, {},
                         {{"a.dm2", q2::blocks({level_start("A", "a.bsp"), q2::game_frame(1)})},
                          {"p.dm2", q2::blocks({q2::concat({level_start("P", "p.bsp"), pause})})},
                          {"b.dm2", q2::blocks(b_expected)}}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Quake2Run run = run_quake2_split(q2::blocks(c.blocks), c.options);
        // The program's output is added to a failure, since its messages tell where the run
        // stopped.
        EXPECT_EQ(run.result.status, 0) << run.result.out;
        expect_files(run, c.files);

    }
}

}  // namespace
