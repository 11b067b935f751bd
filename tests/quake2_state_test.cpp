#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "quake2/rewrite_state.h"
#include "quake2_builder.h"
#include "rewrite_fixture.h"

namespace {

TEST(RewriteState, StartingValues) {
    RewriteFixture f;
    RewriteState& st = f.st;
    st.paused = st.stalled = st.level_frames = 9;
    start_rewrite_state(st, &f.options);
    EXPECT_EQ(st.file_offset, 0);
    EXPECT_EQ(st.read_pos, 0);
    EXPECT_EQ(st.write_pos, 4);
    EXPECT_EQ(st.first_level, 1);
    EXPECT_STREQ(st.map_name, "");
    EXPECT_EQ(st.capture_map_name, 0);
    EXPECT_EQ(st.protocol, 26);
    EXPECT_EQ(st.prev_block_length + st.same_length_run + st.stalled + st.stall_ended + st.stall_frame, 0);
    EXPECT_EQ(st.last_server_frame + st.level_frames + st.paused + st.pause_frames, 0);
    EXPECT_EQ(st.timer_hold_frames + st.timer_visible + st.level_over, 0);
    EXPECT_EQ(st.stat_patch, 1);
    EXPECT_EQ(st.frame_seen + st.frame_pos + st.entities_end, 0);
}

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
        std::string second = c.first_numbered.substr(0, c.first_numbered.size() - 6) + "_2.dm2";
        EXPECT_EQ(std::string(name), second);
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

TEST(CloseLevelFile, MovesDemoTmpWithoutReplacingAnything) {
    RewriteFixture f;
    write_file("arena.dm2", as_bytes("earlier run"));
    strcpy(f.st.map_name, "arena.bsp");
    ASSERT_TRUE(open_level_file(f.st));
    std::fputs("level one", f.st.output_file);
    f.st.level_blocks_written = 1;
    close_level_file(f.st);
    EXPECT_STREQ(f.st.output_name, "arena_1.dm2");
    EXPECT_EQ(as_text(read_file("arena.dm2")), "earlier run");
    EXPECT_EQ(as_text(read_file("arena_1.dm2")), "level one");
    EXPECT_FALSE(file_present("demo.tmp"));
    EXPECT_EQ(f.st.exit_status, 0);
}

TEST(CloseLevelFile, LevelsWithoutAMapName) {
    {
        SCOPED_TRACE("blocks written: the fallback name");
        RewriteFixture f;
        ASSERT_TRUE(open_level_file(f.st));
        std::fputs("x", f.st.output_file);
        f.st.level_blocks_written = 1;
        close_level_file(f.st);
        EXPECT_EQ(as_text(read_file("unnamed.dm2")), "x");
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
    const size_t chunk = STREAM_CHUNK_SIZE;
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
    write_block(f.st, q2::nop().data(), 1);
    Bytes block = q2::concat({q2::nop(), q2::nop(), q2::server_data("Second")});
    f.load(block);
    f.st.first_level = 0;
    f.st.read_pos = 2;
    f.st.write_pos = 6;
    f.st.level_frames = f.st.timer_visible = f.st.level_over = f.st.timer_hold_frames = 5;
    f.st.stat_patch = 0;
    f.st.paused = 1;
    f.st.entities_end = 9;
    level_boundary(f.st);
    EXPECT_EQ(f.length_field(), static_cast<int32_t>(block.size()) - 2);
    EXPECT_EQ(f.st.write_pos, 4);
    EXPECT_EQ(f.st.level_frames + f.st.timer_visible + f.st.level_over + f.st.timer_hold_frames, 0);
    EXPECT_EQ(f.st.entities_end, 0);
    EXPECT_EQ(f.st.stat_patch, 1);
    EXPECT_EQ(f.st.capture_map_name, 1);
    EXPECT_EQ(f.st.paused, 0) << "a level starts unpaused";
    EXPECT_EQ(f.st.pause_frames, 0);
    EXPECT_EQ(f.st.server_data_in_block, 1) << "the block that opens a level is written";
    EXPECT_TRUE(file_present("first.dm2"));
    EXPECT_NE(f.st.output_file, nullptr);
    EXPECT_TRUE(file_present("demo.tmp"));
}

TEST(DumpBlockHex, SixteenBytesALine) {
    struct Case {
        size_t length;
        size_t lines;
    } cases[] = {{0, 1}, {1, 1}, {16, 1}, {17, 2}, {33, 3}};
    for (const Case& c : cases) {
        Bytes bytes = ByteBuilder().repeat(0xA5, c.length).bytes;
        testing::internal::CaptureStdout();
        dump_block_hex(bytes.data(), static_cast<int32_t>(bytes.size()));
        std::string out = testing::internal::GetCapturedStdout();
        std::string expected;
        for (size_t i = 0; i < c.length; ++i) {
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
    dump_block_hex(two.data(), -3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
}

}  // namespace
