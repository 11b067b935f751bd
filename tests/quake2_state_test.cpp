/*
 * Checks the state that a rewrite carries from block to block and the output files made from it.
 * The tests fill a RewriteState by hand, call one step of the rewrite and compare fields, printed
 * text and files on disk. A level's file runs through a fixed order: open_level_file starts
 * demo.tmp, blocks are added to it, and close_level_file moves it to a name built from map_name or
 * drops it when nothing was written. The fixture gives each test its own scratch directory, so
 * relative names such as arena.dm2 do not meet those of another test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "quake2/rewrite_state.h"
#include "quake2_builder.h"
#include "rewrite_fixture.h"

namespace {

TEST(RewriteState, StartingValues) {
    // One process may split many inputs (the fuzz target does): the reset
    // must give every field its starting value whatever a split before left
    // in it. Each field is given junk of its own first, and checked alone.
    struct Field {
        const char* name;
        // A pointer to member lets one loop fill and another check every int32_t field in the
        // table. Fields of other types, and those inside nested records, don't fit it and are set
        // and checked by hand below.
        int32_t RewriteState::*member;
        int32_t start;
    };
    const Field fields[] = {
        {"block_length", &RewriteState::block_length, 0},
        {"read_pos", &RewriteState::read_pos, 0},
        {"write_pos", &RewriteState::write_pos, 4},  // after the length field
        {"first_level", &RewriteState::first_level, 1},
        {"protocol", &RewriteState::protocol, 26},
        {"prev_block_length", &RewriteState::prev_block_length, 0},
        {"same_length_run", &RewriteState::same_length_run, 0},
        {"stalled", &RewriteState::stalled, 0},
        {"stall_ended", &RewriteState::stall_ended, 0},
        {"stall_frame", &RewriteState::stall_frame, 0},
        {"last_server_frame", &RewriteState::last_server_frame, 0},
        {"frame_seen", &RewriteState::frame_seen, 0},
        {"server_data_in_block", &RewriteState::server_data_in_block, 0},
        {"block_dumped", &RewriteState::block_dumped, 0},
        {"frame_pos", &RewriteState::frame_pos, 0},
        {"entities_end", &RewriteState::entities_end, 0},
        {"timer_block_length", &RewriteState::timer_block_length, 0},
        {"rewrite_stopped", &RewriteState::rewrite_stopped, 0},
        {"message_cut", &RewriteState::message_cut, 0},
        {"exit_status", &RewriteState::exit_status, 0},
    };
    RewriteFixture f;
    RewriteState& st = f.st;
    // Counting up from here gives each integer field a different value, none of them a starting
    // value, so a field the reset skips shows up in its own check.
    int32_t junk = 0x5A5A0000;
    for (const Field& field : fields) st.*field.member = junk++;
    // The per-level records, field by field.
    st.level.frames = junk++;
    st.level.paused = true;
    st.level.pause_frames = junk++;
    st.level.timer_hold_frames = junk++;
    st.level.timer_visible = true;
    st.level.over = true;
    // This flag starts as true, so its junk has to be false; true would pass even if the reset
    // never touched it.
    st.level.stat_patch = false;
    st.level_file.blocks_written = junk++;
    st.level_file.write_failed = true;
    // Too large for 32 bits, so a reset that cleared just the low half would leave 0x100000000
    // behind and fail.
    st.file_offset = 0x123456789;
    std::memset(st.map_name, 'j', sizeof st.map_name - 1);
    std::memset(st.output_name, 'j', sizeof st.output_name - 1);
    std::memset(st.output_prefix, 'j', sizeof st.output_prefix - 1);
    // The cursors are moved into the middle of their own arrays. The reset has to point them back
    // to the start of this same object's storage.
    st.input.bytes = st.input.storage + 100;
    st.output.bytes = st.output.storage + 100;
    st.streams.input_bytes = st.streams.input + 100;
    st.streams.input_start = 7;
    st.streams.input_end = 9;
    st.streams.output_filled = 1;
    st.streams.output_used = 12345;

    SplitSettings settings;
    // Given without a slash at its end; the prefix checked below has one added, so that a file
    // name can be appended directly.
    settings.output_dir = "elsewhere";
    start_rewrite_state(st, &settings);
    for (const Field& field : fields) EXPECT_EQ(st.*field.member, field.start) << field.name;
    EXPECT_EQ(st.level.frames, 0);
    EXPECT_FALSE(st.level.paused);
    EXPECT_EQ(st.level.pause_frames, 0);
    EXPECT_EQ(st.level.timer_hold_frames, 0);
    EXPECT_FALSE(st.level.timer_visible);
    EXPECT_FALSE(st.level.over);
    EXPECT_TRUE(st.level.stat_patch);
    EXPECT_EQ(st.level_file.blocks_written, 0);
    EXPECT_FALSE(st.level_file.write_failed);
    EXPECT_EQ(st.options, &settings);
    EXPECT_STREQ(st.output_prefix, "elsewhere/");
    EXPECT_EQ(st.file_offset, 0);
    EXPECT_STREQ(st.map_name, "");
    EXPECT_STREQ(st.output_name, "");
    EXPECT_EQ(st.input.bytes, st.input.storage);
    EXPECT_EQ(st.output.bytes, st.output.storage);
    EXPECT_EQ(output_length(st), 0);
    EXPECT_EQ(st.streams.input_bytes, st.streams.input);
    EXPECT_EQ(st.streams.input_start, 0u);
    EXPECT_EQ(st.streams.input_end, 0u);
    EXPECT_EQ(st.streams.output_filled, 0);
    EXPECT_EQ(st.streams.output_used, 0u);
}

// Each map name is asked for four times, and after each of the first three answers something is
// put under the name just given. For arena.bsp the answers run arena.dm2, arena_1.dm2,
// arena_2.dm2, arena_3.dm2.
TEST(MakeLevelFileName, NumbersPastEveryTakenName) {
    RewriteFixture f;  // works in its own scratch directory
    struct Case {
        std::string map;
        std::string plain;
        std::string first_numbered;
    } cases[] = {
        {"arena.bsp", "arena.dm2", "arena_1.dm2"},
        {"base1", "base1", "base1_1.dm2"},
        {"a.b.bsp", "a.dm2", "a_1.dm2"},
        {"x.", "x.dm2", "x_1.dm2"},
        {"../../evil.bsp", "unnamed.dm2", "unnamed_1.dm2"},
        {"-rf", "_rf", "_rf_1.dm2"},
        {"sub/dir\\C:name.bsp", "sub_dir_C_name.dm2", "sub_dir_C_name_1.dm2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        char name[LEVEL_PATH_SIZE];
        make_level_file_name("", c.map.c_str(), name);
        EXPECT_EQ(std::string(name), c.plain);
        write_file(c.plain, {});
        make_level_file_name("", c.map.c_str(), name);
        EXPECT_EQ(std::string(name), c.first_numbered);
        // A directory or a dangling link takes a name as surely as a file.
        std::filesystem::create_directory(c.first_numbered);
        make_level_file_name("", c.map.c_str(), name);
        // The six characters cut off are _1.dm2, which leaves the bare stem for the next number.
        std::string second = c.first_numbered.substr(0, c.first_numbered.size() - 6) + "_2.dm2";
        EXPECT_EQ(std::string(name), second);
        // The link's target doesn't exist, so a check that follows links would call this name
        // free.
        ASSERT_EQ(symlink("nowhere", second.c_str()), 0);
        make_level_file_name("", c.map.c_str(), name);
        EXPECT_EQ(std::string(name), second.substr(0, second.size() - 6) + "_3.dm2");
    }
}

TEST(FileExists, AnythingUnderTheNameCounts) {
    RewriteFixture f;
    EXPECT_FALSE(file_exists("none.dm2"));
    write_file("file.dm2", {});
    EXPECT_TRUE(file_exists("file.dm2"));
    std::filesystem::create_directory("dir.dm2");
    EXPECT_TRUE(file_exists("dir.dm2"));
}

// The name that another run takes, once, right before this one moves its
// level there.
const char* name_taken_meanwhile = nullptr;

// Runs as the hook before each attempted move. It acts on the one name it waits for and then
// clears it, so the retry under the next number goes through, and the test can tell from the null
// pointer that the hook fired.
void take_name_before_move(const char* target) {
    if (name_taken_meanwhile == nullptr || std::strcmp(target, name_taken_meanwhile) != 0) return;
    write_file(target, as_bytes("taken"));
    name_taken_meanwhile = nullptr;
}

TEST(CloseLevelFile, MovesDemoTmpWithoutReplacingAnything) {
    // Whether a file was under the name when the level looked for a free
    // one, or another run put one there between that look and the move, it
    // is kept and the level takes the next number.
    for (bool meanwhile : {false, true}) {
        SCOPED_TRACE(meanwhile ? "a name taken between the look and the move" : "a name taken before");
        RewriteFixture f;
        strcpy(f.st.map_name, "arena.bsp");
        ASSERT_TRUE(open_level_file(f.st));
        std::fputs("level one", f.st.output_file);
        // The text went straight to the file and not through write_block, so the count is set by
        // hand. With a count of 0 the close would leave no file at all.
        f.st.level_file.blocks_written = 1;
        if (meanwhile) {
            name_taken_meanwhile = "arena.dm2";
            before_no_replace_commit_hook = take_name_before_move;
        } else {
            write_file("arena.dm2", as_bytes("taken"));
        }
        testing::internal::CaptureStdout();
        close_level_file(f.st);
        std::string printed = testing::internal::GetCapturedStdout();
        // The hook is a global and would stay in place for later closes, so it is taken out before
        // any check.
        before_no_replace_commit_hook = nullptr;
        EXPECT_EQ(name_taken_meanwhile, nullptr) << "the move was never tried under the plain name";
        name_taken_meanwhile = nullptr;
        // The line appears once and with the final name, also when the first move failed under
        // arena.dm2.
        EXPECT_EQ(printed, "Writing demo to: arena_1.dm2\n");
        EXPECT_STREQ(f.st.output_name, "arena_1.dm2");
        EXPECT_EQ(as_text(read_file("arena.dm2")), "taken");
        EXPECT_EQ(as_text(read_file("arena_1.dm2")), "level one");
        EXPECT_FALSE(file_present("demo.tmp"));
        EXPECT_EQ(f.st.exit_status, 0);
    }
}

TEST(CloseLevelFile, LevelsWithoutAMapName) {
    {
        SCOPED_TRACE("blocks written: the fallback name");
        RewriteFixture f;
        ASSERT_TRUE(open_level_file(f.st));
        std::fputs("x", f.st.output_file);
        f.st.level_file.blocks_written = 1;
        close_level_file(f.st);
        EXPECT_EQ(as_text(read_file("unnamed.dm2")), "x");
        // Exactly one file means demo.tmp was moved, not copied.
        EXPECT_EQ(files_in(".").size(), 1u);
    }
    {
        SCOPED_TRACE("nothing written: no file at all");
        RewriteFixture f;
        ASSERT_TRUE(open_level_file(f.st));
        close_level_file(f.st);
        EXPECT_EQ(files_in(".").size(), 0u);
    }
}

TEST(WriteBlock, BlocksAreKeptWhereverTheyMeetTheEndOfAnOutputChunk) {
    // Blocks go to demo.tmp a chunk at a time. Runs of blocks that fill a
    // chunk exactly, that stop 1 to 4 bytes short of its end (less room
    // than a length field) and that reach past it must all arrive whole and
    // in order.
    const size_t chunk = OUTPUT_CHUNK_SIZE;
    // The bytes left free in a chunk after the block that comes near its end. At 4 just a length
    // field fits, at 5 a length field and one byte of data, and at 700 the next block's data
    // crosses the end.
    for (size_t short_of_end : {0u, 1u, 3u, 4u, 5u, 700u}) {
        SCOPED_TRACE(short_of_end);
        RewriteFixture f;
        strcpy(f.st.map_name, "arena.bsp");
        ASSERT_TRUE(open_level_file(f.st));
        std::vector<Bytes> blocks;
        size_t written = 0;
        for (int i = 0; written < 3 * chunk; ++i) {
            size_t left = chunk - written % chunk;
            size_t length = 1000 + static_cast<size_t>(i % 7) * 50;
            // Near each chunk end, one block is sized to leave the room asked for.
            if (left > short_of_end + 4 && left - short_of_end - 4 < length + 4) length = left - short_of_end - 4;
            if (length == 0) length = 1;
            // Neighbouring blocks have different fill bytes, so blocks swapped or mixed up would
            // not compare equal.
            blocks.push_back(ByteBuilder().repeat(i & 0xFF, length).bytes);
            write_block(f.st, blocks.back().data(), static_cast<int32_t>(length));
            written += 4 + length;
        }
        close_level_file(f.st);
        q2::BlockChain chain = q2::split_blocks(read_file("arena.dm2"), 65536);
        EXPECT_TRUE(chain.clean);
        EXPECT_TRUE(chain.blocks == blocks);
    }
}

TEST(LevelBoundary, CutsTheBlockAtServerDataAndStartsTheNextFile) {
    RewriteFixture f;
    ASSERT_TRUE(open_level_file(f.st));
    strcpy(f.st.map_name, "first.bsp");
    // The first level needs a written block, or closing it would leave no first.dm2 to find.
    write_block(f.st, q2::nop().data(), 1);
    Bytes block = q2::concat({q2::nop(), q2::nop(), q2::server_data("Second")});
    f.load(block);
    f.st.first_level = 0;
    // The walk stands at the server data, behind two no-ops of one byte each. They are already
    // copied, so the write position is 6: the 4 bytes of the length field and these two.
    f.st.read_pos = 2;
    f.st.write_pos = 6;
    f.st.level.frames = 5;
    f.st.level.timer_hold_frames = 6;
    f.st.level.pause_frames = 7;
    f.st.level.timer_visible = true;
    f.st.level.over = true;
    f.st.level.stat_patch = false;
    f.st.level.paused = true;
    f.st.entities_end = 9;
    level_boundary(f.st);
    // The two no-ops belong to the level that ended. What remains for the new one is the block
    // from its server data on, two bytes shorter, and writing starts again right behind the length
    // field.
    EXPECT_EQ(f.length_field(), static_cast<int32_t>(block.size()) - 2);
    EXPECT_EQ(f.st.write_pos, 4);
    EXPECT_EQ(f.st.level.frames, 0);
    EXPECT_EQ(f.st.level.timer_hold_frames, 0);
    EXPECT_FALSE(f.st.level.timer_visible);
    EXPECT_FALSE(f.st.level.over);
    EXPECT_EQ(f.st.entities_end, 0);
    EXPECT_TRUE(f.st.level.stat_patch);
    EXPECT_FALSE(f.st.level.paused) << "a level starts unpaused";
    EXPECT_EQ(f.st.level.pause_frames, 0);
    EXPECT_EQ(f.st.server_data_in_block, 1) << "the block that opens a level is written";
    EXPECT_TRUE(file_present("first.dm2"));
    EXPECT_NE(f.st.output_file, nullptr);
    // The old demo.tmp has become first.dm2, so this one is the next level's, already open.
    EXPECT_TRUE(file_present("demo.tmp"));
}

TEST(DumpBlockHex, SixteenBytesALine) {
    struct Case {
        size_t length;
        // An empty block still prints one line, since the closing newline comes whatever the
        // length.
        size_t lines;
    } cases[] = {{0, 1}, {1, 1}, {16, 1}, {17, 2}, {33, 3}};
    for (const Case& c : cases) {
        Bytes bytes = ByteBuilder().repeat(0xA5, c.length).bytes;
        testing::internal::CaptureStdout();
        dump_block_hex(bytes.data(), static_cast<int32_t>(bytes.size()));
        std::string out = testing::internal::GetCapturedStdout();
        std::string expected;
        for (size_t i = 0; i < c.length; ++i) {
            // The break comes before the 17th byte, not after the 16th, so a block of exactly 16
            // bytes gets no blank line behind it.
            if (i > 0 && i % 16 == 0) expected += "\n";
            expected += "A5 ";
        }
        expected += "\n";
        EXPECT_EQ(out, expected) << c.length;
        EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), c.lines);
    }
    Bytes two = {0x0A, 0xFF};
    testing::internal::CaptureStdout();
    dump_block_hex(two.data(), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "0A FF \n");
    testing::internal::CaptureStdout();
    // A negative length has to count as empty; taken as unsigned it would read far past the two
    // bytes.
    dump_block_hex(two.data(), -3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
}

}  // namespace
