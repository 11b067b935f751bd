// Message layouts in one place, and the plans of plain blocks: the helpers'
// reading of a block must end every message where the rewrite's walk ends
// it, and a block rewritten from its plan must come out as the walk writes
// it, with the same state after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quake2/message_walker.h"
#include "quake2/rules.h"
#include "quake2_builder.h"
#include "quake2_random.h"
#include "rewrite_fixture.h"

namespace {

// Field bytes whose count matters and whose values do not. The count has to match what the mask or
// flags announce: 0x03 means two fields of 2 bytes for an entity, hence filler(4), but 1 and 6
// bytes for player info, hence filler(7).
Bytes filler(size_t n) { return ByteBuilder().repeat(0x41, n).bytes; }

TEST(MessageEnd, EveryKindEndsAfterItsBytesAndACutOneBeyondTheBlock) {
    struct Case {
        const char* label;
        Bytes message;
        int protocol;
    };
    // The size of a row's message is also its expected end, so a row must carry exactly the bytes
    // its kind calls for. A byte too many or too few here would fail as if message_end were wrong.
    std::vector<Case> cases = {
        {"muzzle flash", ByteBuilder().u8(1).append(filler(3)).bytes, 34},
        {"temp entity", q2::temp_entity(0, 7), 34},
        {"temp entity 40, long form", ByteBuilder().u8(3).u8(40).u8(1).u8(0xFF).append(filler(15)).bytes, 34},
        {"layout", q2::layout("xv 0 yv 0"), 34},
        {"inventory", ByteBuilder().u8(5).append(filler(512)).bytes, 34},
        {"sound, every field", ByteBuilder().u8(9).u8(0x1F).u8(3).append(filler(11)).bytes, 34},
        {"print", q2::print("hello\n"), 34},
        {"stuff text", q2::stuff_text("echo\n"), 34},
        {"server data", q2::server_data("Level", 34), 34},
        {"config string", q2::config_string(5, "x"), 34},
        {"spawn baseline", ByteBuilder().u8(14).append(q2::entity(0x03, 7, filler(4))).bytes, 34},
        {"centre print", q2::center_print("centre"), 34},
        {"download", q2::download(3, 50, 3), 34},
        {"player info", q2::player_info(0x03, filler(7), 0x2001, {5, 6}), 34},
        {"packet entities", q2::packet_entities({q2::entity(0x03, 7, filler(4)), q2::entity(0x180, 300)}), 34},
        {"frame", q2::frame(100, 99, 34, {1, 2}), 34},
        {"frame of protocol 26", q2::frame(100, 99, 26, {1, 2}), 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int32_t size = static_cast<int32_t>(c.message.size());
        // Alone, and with a message after it in the block.
        EXPECT_EQ(message_end(c.message.data(), size, 0, c.protocol), size);
        // With a byte before it the message starts at 1, which catches an end that is counted from
        // the block's start instead of the message's. The muzzle flash of 4 bytes must end at 5 in
        // this block of 6.
        Bytes followed = q2::concat({{6}, c.message, {6}});
        EXPECT_EQ(message_end(followed.data(), size + 2, 1, c.protocol), size + 1);
        // Cut by the end of the block, it ends beyond it.
        EXPECT_GT(message_end(c.message.data(), size - 1, 0, c.protocol), size - 1);
    }
    // Bytes that are no message code, and a temp entity the game does not
    // know, end where the walk goes on.
    Bytes odd = {0, 21, 255, 3, 32, 6};
    // A byte that is no message code counts as a message of one byte, so the three of them end at
    // 1, 2 and 3.
    EXPECT_EQ(message_end(odd.data(), 6, 0, 34), 1);
    EXPECT_EQ(message_end(odd.data(), 6, 1, 34), 2);
    EXPECT_EQ(message_end(odd.data(), 6, 2, 34), 3);
    // The unknown temp entity is its code and its type byte, so starting at 3 it ends at 5, on the
    // 6.
    EXPECT_EQ(message_end(odd.data(), 6, 3, 34), 5);
}

// The callback plan_block asks for. These tests look at the plan alone, so it drops what it gets,
// and the pointer passed beside it can be null.
void ignore_list(void*, int32_t, const EntityListEnd&) {}

// plan_block may move the protocol it is given on to a new one, which the test of whole demos
// relies on. Here that changes just this function's own copy, so one plan cannot affect the next.
BlockPlan plan_of(const Bytes& block, int32_t protocol = 34) {
    BlockPlan plan;
    plan_block(block.data(), static_cast<int32_t>(block.size()), protocol, ignore_list, nullptr, plan);
    return plan;
}

TEST(BlockPlan, OnlyBlocksTheRulesTouchInKnownPlacesArePlain) {
    Bytes frame = q2::frame(100, 99);
    Bytes player = q2::player_info(0x03, filler(7), 0);
    Bytes entities = q2::packet_entities({q2::entity(0x03, 7, filler(4))});
    Bytes sound = ByteBuilder().u8(9).u8(0x00).u8(3).bytes;
    // The sound of 3 bytes comes first so that the frame's expected position is 3 and not 0, which
    // a field never filled in could also hold.
    BlockPlan plain = plan_of(q2::concat({sound, frame, player, entities}));
    EXPECT_TRUE(plain.plain);
    EXPECT_EQ(plain.frame_pos, static_cast<int32_t>(sound.size()));
    EXPECT_EQ(plain.player_pos, static_cast<int32_t>(sound.size() + frame.size()));
    // entities_end is the index of the list's last byte, not of the byte after it, hence the - 1.
    EXPECT_EQ(plain.entities_end, static_cast<int32_t>(sound.size() + frame.size() + player.size() + entities.size()) - 1);
    EXPECT_EQ(plain.server_frame, 100);
    EXPECT_TRUE(plain.no_stats);
    // -1 stands for a block that sends no value for stat 13.
    EXPECT_EQ(plain.stat13_pos, -1);
    // Stat 13's value lies after the mask and the values of the stats below it.
    Bytes with_stats = q2::player_info(0x03, filler(7), (1u << 2) | (1u << 13) | (1u << 20), {0x1111, 0x2222, 0x3333});
    BlockPlan stats = plan_of(q2::concat({frame, with_stats}));
    EXPECT_TRUE(stats.plain);
    EXPECT_FALSE(stats.no_stats);
    // After the frame come the code (1), the flags (2), the fields (7) and the stat mask (4), then
    // the 2 bytes of stat 2, the one stat sent below 13. Stat 20 lies behind the value and does
    // not move it.
    EXPECT_EQ(stats.stat13_pos, static_cast<int32_t>(frame.size()) + 1 + 2 + 7 + 4 + 2);
    // Stat 12 alone shows that the two results are separate: the mask is not empty, so no_stats is
    // false, yet there is no stat 13 to point at.
    EXPECT_FALSE(plan_of(q2::concat({frame, q2::player_info(0x03, filler(7), 1u << 12, {5})})).no_stats);
    EXPECT_EQ(plan_of(q2::concat({frame, q2::player_info(0x03, filler(7), 1u << 12, {5})})).stat13_pos, -1);
    // A block needs no frame, player info or entity list to be plain.
    EXPECT_TRUE(plan_of({6, 6}).plain);
    // Config strings of players, scores and sounds are copied as they are.
    EXPECT_TRUE(plan_of(q2::concat({q2::config_string(1312, "Player\\male/grunt"), frame, player, entities,
                                    q2::config_string(5, "x")}))
                    .plain);

    struct Case {
        const char* label;
        Bytes block;
    };
    // A row holds one thing that must keep its block from being plain, and the messages around it
    // are of kinds accepted above, so that one thing decides. Entity 1500 is refused because
    // numbers from 1024 up are bad.
    std::vector<Case> not_plain = {
        {"a layout", q2::concat({frame, q2::layout("xv 0")})},
        {"a stuff text", q2::concat({frame, q2::stuff_text("echo\n")})},
        {"a config string naming a map", q2::concat({frame, q2::config_string(33, "maps/base1.bsp")})},
        {"a config string naming a map, in capitals", q2::concat({frame, q2::config_string(33, "MAPS/base1.bsp")})},
        {"server data", q2::concat({q2::server_data("Level", 34), frame})},
        {"a download", q2::concat({frame, q2::download(3, 50, 3)})},
        {"a code 0", q2::concat({frame, {0}})},
        {"a code above 20", q2::concat({frame, {21}})},
        {"two frames", q2::concat({frame, frame})},
        {"two player-info messages", q2::concat({player, player})},
        {"a temp entity the game does not know", q2::concat({frame, {3, 32}})},
        {"a message cut by the block's end", q2::concat({frame, {1, 0}})},
        {"a list cut by the block's end", Bytes(entities.begin(), entities.end() - 1)},
        {"an entity number the game rejects", q2::packet_entities({q2::entity(0x180, 1500)})},
    };
    for (const Case& c : not_plain) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(plan_of(c.block).plain);
    }
}

// Two rewrites of the same demo side by side: one walks every block, the
// other rewrites the plain ones from their plans. Every block must come out
// the same, and leave the same state.
TEST(BlockPlan, PlainBlocksRewriteAsTheWalkWritesThem) {
    int64_t plain_blocks = 0;
    for (uint32_t seed = 0; seed < 120; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // Seeds 0 to 5 give the six pairs of timer and slow motion, and 120 seeds go through them
        // 20 times. Seed 5, for one, runs with timer 1 and slow motion 2.
        int timer = static_cast<int>(seed % 2);
        int slow_motion = static_cast<int>(seed % 3);
        q2::RandomDemo demo = q2::RandomDemoMaker(seed).make(2);
        q2::BlockChain chain = q2::split_blocks(demo.file);
        // Stands before the capture of stdout starts, because a failed ASSERT leaves the test at
        // once and would leave the capture running.
        ASSERT_TRUE(chain.clean);
        // Both fixtures live for the whole demo, so a difference in state after one block can also
        // show up in the blocks that follow.
        RewriteFixture walked(timer, slow_motion);
        RewriteFixture planned(timer, slow_motion);
        // The planner's own running protocol, kept apart from the two rewrites and moved on by
        // plan_block.
        int32_t protocol = planned.st.protocol;
        testing::internal::CaptureStdout();
        for (size_t i = 0; i < chain.blocks.size(); ++i) {
            const Bytes& block = chain.blocks[i];
            SCOPED_TRACE(testing::Message() << "block " << i);
            BlockPlan plan;
            // Taken before the call, since plan_block may change protocol while it reads the
            // block.
            int32_t protocol_before = protocol;
            plan_block(block.data(), static_cast<int32_t>(block.size()), protocol, ignore_list, nullptr, plan);
            // Both sides get the same preparation before the block is rewritten, so what differs
            // afterwards comes from the walk or the plan.
            for (RewriteFixture* f : {&walked, &planned}) {
                f->load(block);
                f->st.stall_ended = 0;
                stall_bookkeeping(f->st);
            }
            walk_block(walked.st);
            // A plan is good only for the protocol it was read with. If the rewrite stands at
            // another one, the block is walked instead.
            if (plan.plain && protocol_before == planned.st.protocol) {
                ++plain_blocks;
                rewrite_plain_block(planned.st, plan);
            } else {
                walk_block(planned.st);
            }
            EXPECT_EQ(planned.written(), walked.written());
            EXPECT_EQ(planned.length_field(), walked.length_field());
            // The input is compared too, because a rewrite can change it: a new stat 13 value is
            // also stored there.
            EXPECT_EQ(planned.input_bytes(), walked.input_bytes());
            EXPECT_EQ(slow_motion_span(planned.st), slow_motion_span(walked.st));
            EXPECT_EQ(planned.st.frame_pos, walked.st.frame_pos);
            EXPECT_EQ(planned.st.last_server_frame, walked.st.last_server_frame);
            EXPECT_EQ(planned.st.level.frames, walked.st.level.frames);
            EXPECT_EQ(planned.st.level.paused, walked.st.level.paused);
            EXPECT_EQ(planned.st.level.timer_visible, walked.st.level.timer_visible);
            EXPECT_EQ(planned.st.level.stat_patch, walked.st.level.stat_patch);
            // If the planner's protocol drifted from the walk's, later blocks would be planned
            // with the wrong layouts.
            EXPECT_EQ(protocol, walked.st.protocol);
        }
        testing::internal::GetCapturedStdout();
    }
    // Without this the test would pass even if no block were ever found plain, as both sides would
    // then just walk.
    EXPECT_GT(plain_blocks, 1000);
}

}  // namespace
