/*
 * Checks the rules for stalls, pauses, layouts, the level timer and slow motion one at a time, by
 * calling them on a rewrite state rather than running the tool. A RewriteFixture holds that state
 * as `st`; a test loads a block, sets the fields a rule depends on, calls the rule or lets
 * walk_block reach it, and then looks at the state and the bytes written. Counts build up in the
 * state from call to call, so the order of calls within a test matters. The tests of the timer and
 * of the slow motion span walk the block first, because both rules work on what the walk leaves
 * behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quake2/message_walker.h"
#include "quake2/rules.h"
#include "quake2_builder.h"
#include "rewrite_fixture.h"

namespace {

// The tables are read by index: 40 stands at 0, so the twelfth 32 is at 12. The stall lasts
// through 13 and is reported as ended once, at 14, where the length becomes 46.
TEST(StallBookkeeping, TwelfthEqualLengthStallsUntilAnotherLength) {
    RewriteFixture f;
    f.st.last_server_frame = 500;
    std::vector<int32_t> lengths = {40, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 46, 46};
    // Blocks 1 to 11 of length 32 are kept, the twelfth and thirteenth stall.
    std::vector<int> stalled = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0};
    std::vector<int> ended = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    for (size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(i);
        f.st.block_length = lengths[i];
        // Cleared before each block so that a 1 after the call can only come from this block.
        f.st.stall_ended = 0;
        stall_bookkeeping(f.st);
        EXPECT_EQ(f.st.stalled, stalled[i]);
        EXPECT_EQ(f.st.stall_ended, ended[i]);
        // Moving the frame number in the middle of the stall shows that stall_frame is taken when
        // the stall begins: it must stay 500 and not follow to 600.
        if (i == 12) f.st.last_server_frame = 600;  // frames walked during the stall
    }
    EXPECT_EQ(f.st.stall_frame, 500) << "the last frame before the first unwritten block";
}

TEST(FrameRules, PauseEndsAtTheEleventhFrameAndIsNotCounted) {
    RewriteFixture f;
    Bytes frame = q2::frame(10, 9);
    f.load(frame);
    f.st.level.paused = true;
    f.st.level.pause_frames = 0;
    // Rounds 1 to 10 leave the pause on and round 11 ends it. The twelfth call, after the loop, is
    // the first to count a frame.
    for (int i = 1; i <= 11; ++i) {
        f.st.read_pos = 0;
        apply_frame_rules(f.st);
        EXPECT_EQ(f.st.level.paused, i < 11 ? 1 : 0) << i;
    }
    EXPECT_EQ(f.st.level.frames, 0) << "paused frames, the one that ends the pause included, are not counted";
    apply_frame_rules(f.st);
    EXPECT_EQ(f.st.level.frames, 1);
}

TEST(FrameRules, TimerShowsFromTheEleventhFrameUnlessTheLevelIsOver) {
    RewriteFixture f;
    f.load(q2::frame(10, 9));
    for (int i = 1; i <= 11; ++i) {
        apply_frame_rules(f.st);
        EXPECT_EQ(f.st.level.timer_visible, i == 11 ? 1 : 0) << i;
    }
    RewriteFixture over;
    over.load(q2::frame(10, 9));
    over.st.level.over = true;
    // Twenty frames are well past the eleventh, at which the timer would have appeared if the
    // level were not over.
    for (int i = 0; i < 20; ++i) apply_frame_rules(over.st);
    EXPECT_EQ(over.st.level.timer_visible, 0);
}

TEST(FrameRules, FirstFrameAfterAStallDeltasFromTheStallFrame) {
    RewriteFixture f;
    Bytes block = q2::concat({q2::frame(700, 699), q2::frame(701, 700)});
    f.load(block);
    f.st.protocol = 34;
    f.st.stall_ended = 1;
    f.st.stall_frame = 512;
    walk_block(f.st);
    // Both frames get 512, not just the first: stall_ended stays set for the whole block, so 701
    // does not go back to naming 700.
    Bytes expected = q2::concat({q2::frame(700, 512), q2::frame(701, 512)});
    EXPECT_EQ(f.written(), expected);
    EXPECT_EQ(f.input_bytes(), expected) << "changed in the InputBlock itself";
    // frame_pos is left at the last frame walked, and the second frame starts where the first one
    // ends.
    EXPECT_EQ(f.st.frame_pos, static_cast<int32_t>(q2::frame(700, 699).size()));
}

// The pause word is put at offset 18, behind the padding. With it, lengths 23 and 24 start a
// pause, while 25 only sets the timer hold back to 0. A client layout is dropped at 1199 level
// frames and kept at 1200. Neither word depends on upper or lower case.
TEST(LayoutRules, PauseAndClientLayouts) {
    std::string pad18 = "xv 0 yv 0 string ";  // 17 characters, then the 18th
    pad18 += "x";
    ASSERT_EQ(pad18.size(), 18u);
    struct Case {
        const char* label;
        std::string text;
        int level_frames;
        bool written;
        int paused;
        int timer_hold_frames;
        int level_over;
    } cases[] = {
        {"22 characters change nothing", "client 0 0 0 0 0 0 0 0", 0, true, 0, 5, 0},
        {"short pause layout, 23 characters", pad18 + "pause", 0, true, 1, 5, 0},
        {"short pause layout, 24 characters, any case", pad18 + "PaUsE!", 0, true, 1, 5, 0},
        {"long pause layout restarts the timer hold", pad18 + "pause!!", 0, true, 0, 0, 0},
        {"early client layout is dropped", "client 1 2 3 4 5 6 7 8 9", 1199, false, 0, 5, 0},
        {"late client layout ends the level's timer", "CLIENT 1 2 3 4 5 6 7 8 9", 1200, true, 0, 5, 1},
        {"other long layouts", "xv 32 yv 8 picn inventory", 0, true, 0, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RewriteFixture f;
        f.st.level.frames = c.level_frames;
        // Starting values that differ from what the rules would set, so that a field changed by
        // mistake shows up.
        f.st.level.timer_hold_frames = 5;
        f.st.level.timer_visible = true;
        f.st.level.pause_frames = 7;
        const auto* text = reinterpret_cast<const uint8_t*>(c.text.data());
        EXPECT_EQ(layout_is_written(f.st, text, static_cast<int32_t>(c.text.size())), c.written);
        EXPECT_EQ(f.st.level.paused, c.paused);
        // A new pause must start its frame count at 0, or it would end before its eleventh frame.
        if (c.paused) {
            EXPECT_EQ(f.st.level.pause_frames, 0);
        }
        EXPECT_EQ(f.st.level.timer_hold_frames, c.timer_hold_frames);
        EXPECT_EQ(f.st.level.over, c.level_over);
        EXPECT_EQ(f.st.level.timer_visible, c.level_over ? 0 : 1);
    }
}

// Tenths are cut off, not rounded: 754 is 75.4 seconds and gives 0:01:15. Hours have no upper
// limit and grow in digits as needed. The returned length leaves out the closing zero.
TEST(LevelTime, FormatsHoursMinutesSeconds) {
    struct Case {
        int32_t tenths;
        const char* text;
    } cases[] = {
        {0, "0:00:00"}, {9, "0:00:00"}, {10, "0:00:01"}, {754, "0:01:15"},
        {36000, "1:00:00"}, {359999, "9:59:59"}, {360000, "10:00:00"}, {3600000, "100:00:00"},
        {INT32_MAX, "59652:19:24"},
    };
    for (const Case& c : cases) {
        char buffer[TIMER_TEXT_SIZE];
        EXPECT_EQ(format_level_time(buffer, c.tenths), std::strlen(c.text)) << c.tenths;
        EXPECT_STREQ(buffer, c.text) << c.tenths;
    }
}

TEST(LevelTimer, AppendsTheLayoutWhenDue) {
    struct Case {
        const char* label;
        int show_timer;
        int visible;
        int level_frames;
        std::string time;  // empty when nothing is added
        Bytes block = q2::nop();
        Bytes kept = q2::nop();  // the block's messages as written, before the layout
    } cases[] = {
        {"due", 1, 1, 20, "0:00:02"},
        {"not a multiple of ten", 1, 1, 21, ""},
        {"no frames yet", 1, 1, 0, ""},
        {"hidden", 1, 0, 20, ""},
        {"timer off", 0, 1, 20, ""},
        {"ten hours keep the length field exact", 1, 1, 360000, "10:00:00"},
        // A block recorded longer than the game's 1400 bytes may be written
        // up to its own length: a stuff text dropped makes room here.
        {"a block already over the game's limit", 1, 1, 20, "0:00:02",
         q2::concat({ByteBuilder().repeat(6, 1450).bytes, q2::stuff_text("cmd " + std::string(60, 'c'))}),
         ByteBuilder().repeat(6, 1450).bytes},
    };
    // In the last case the 1450 bytes kept and the 34 of the layout make 1484. That is over 1400
    // but within the 1516 bytes the block had when recorded, so the layout still goes in.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RewriteFixture f(c.show_timer);
        f.load(c.block);
        walk_block(f.st);
        // Set after the walk, so that the timer rule sees exactly the values of the case.
        f.st.level.timer_visible = c.visible;
        f.st.level.frames = c.level_frames;
        apply_level_timer(f.st);
        Bytes expected = c.kept;
        if (!c.time.empty()) expected = q2::concat({c.kept, q2::layout("xr -60 yb -10 string2 \"" + c.time + "\" ")});
        EXPECT_EQ(f.written(), expected);
        // write_pos also counts the length field itself, which the stored length must leave out.
        EXPECT_EQ(f.length_field(), f.st.write_pos - LENGTH_FIELD_SIZE);
        EXPECT_EQ(f.st.timer_block_length, 0);
    }
    // 32 characters of text, plus the message's type byte and the closing zero.
    EXPECT_EQ(q2::layout("xr -60 yb -10 string2 \"0:00:02\" ").size(), 34u);
}

// 1380 and 34 make 1414, over the limit of 1400, and the block was not recorded longer than that.
// The block is therefore written unchanged and the layout waits in timer_layout, with its size in
// timer_block_length.
TEST(LevelTimer, ABlockThatWouldPassTheGameLimitGetsItInABlockOfItsOwn) {
    RewriteFixture f(1);
    Bytes block = ByteBuilder().repeat(6, 1380).bytes;
    f.load(block);
    walk_block(f.st);
    f.st.level.timer_visible = true;
    f.st.level.frames = 30;
    apply_level_timer(f.st);
    EXPECT_EQ(f.written(), block);
    // Stops the test on a mismatch, since the next line reads 34 bytes of timer_layout.
    ASSERT_EQ(f.st.timer_block_length, 34);
    EXPECT_EQ(Bytes(f.st.timer_layout, f.st.timer_layout + 34), q2::layout("xr -60 yb -10 string2 \"0:00:03\" "));
}

}  // namespace

namespace {

// The span leaves out the nop before the frame and the print after the entities, but takes in the
// 7 bytes of player info between them. It is 0 unless slow motion is positive and a full entities
// message follows a frame.
TEST(SlowMotion, SpanRunsFromTheFrameToTheEndOfPacketEntities) {
    Bytes frame = q2::frame(5, 4);
    Bytes entities18 = q2::packet_entities({q2::entity(0x01, 3, {1, 2})});
    Bytes entities19 = q2::packet_entities({}, 19);
    struct Case {
        const char* label;
        int slow_motion;
        Bytes block;
        int32_t span;
    } cases[] = {
        {"frame, player info, entities", 2,
         q2::concat({q2::nop(), frame, q2::player_info(0, {}, 0), entities18, q2::print("x")}),
         static_cast<int32_t>(frame.size() + 7 + entities18.size())},
        {"slow motion off", 0, q2::concat({frame, entities18}), 0},
        {"negative count", -2, q2::concat({frame, entities18}), 0},
        {"delta entities only", 2, q2::concat({frame, entities19}), 0},
        {"entities before the frame", 2, q2::concat({entities18, frame}), 0},
        {"no frame", 2, entities18, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RewriteFixture f(0, c.slow_motion);
        // Set by hand because these blocks hold no server data from which the walk could learn the
        // protocol.
        f.st.protocol = 34;
        f.load(c.block);
        walk_block(f.st);
        EXPECT_EQ(slow_motion_span(f.st), c.span);
    }
}

}  // namespace
