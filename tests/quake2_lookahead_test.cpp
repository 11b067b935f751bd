// The lists measured ahead of the rewrite: the helpers' reading of a block
// must find every packet-entities list the walker comes to, or the rewrite
// measures them again and the helpers are wasted.
#include <gtest/gtest.h>

#include <memory>

#include "quake2/lookahead.h"
#include "quake2/message_walker.h"
#include "quake2_random.h"
#include "rewrite_fixture.h"

namespace {

// Context that keep_list gets back through its void pointer: the slot to fill, and the place and
// length of the block being read.
struct Found {
    LookaheadSlot* slot;
    int64_t block_offset;
    int32_t block_length;
};

void keep_list(void* context, int32_t pos, const EntityListEnd& list) {
    Found& found = *static_cast<Found*>(context);
    ASSERT_LT(found.slot->count, LOOKAHEAD_BATCH_LISTS);
    // `pos` counts from the block's first byte, so adding block_offset gives the list's place in
    // the whole input, on the same scale as f.st.file_offset below. A list at 12 in a block that
    // starts at 4 is kept under 16.
    found.slot->lists[found.slot->count++] = {found.block_offset + pos, found.block_length, list};
}

TEST(Lookahead, FindsEveryListTheWalkerComesTo) {
    auto ahead = std::make_unique<Lookahead>();
    LookaheadSlot& slot = ahead->slots[0];
    // The seed also picks the fixture's settings: six seeds in a row pair both timer values with
    // slow motion 0, 1 and 2.
    for (uint32_t seed = 0; seed < 150; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        q2::RandomDemo demo = q2::RandomDemoMaker(seed).make(3);
        q2::BlockChain chain = q2::split_blocks(demo.file);
        ASSERT_TRUE(chain.clean);
        RewriteFixture f(seed % 2, static_cast<int>(seed % 3));
        f.st.lookahead = ahead.get();
        f.st.measured_ahead = measured_ahead_of(*ahead);
        ahead->lists_recalled = 0;
        ahead->lists_measured = 0;
        int32_t protocol = f.st.protocol;
        int64_t offset = 0;
        int64_t found_lists = 0;
        testing::internal::CaptureStdout();
        for (const Bytes& block : chain.blocks) {
            offset += LENGTH_FIELD_SIZE;
            slot.count = 0;
            Found found{&slot, offset, static_cast<int32_t>(block.size())};
            find_entity_lists(block.data(), static_cast<int32_t>(block.size()), protocol, keep_list, &found);
            found_lists += slot.count;
            // The slot is filled anew for each block, so the cursor must go back to its first list
            // before the walk.
            ahead->current = &slot;
            ahead->cursor = 0;
            f.load(block);
            f.st.file_offset = offset;
            walk_block(f.st);
            EXPECT_EQ(protocol, f.st.protocol);
            offset += static_cast<int64_t>(block.size());
        }
        testing::internal::GetCapturedStdout();
        EXPECT_GT(found_lists, 0);
        // Zero here means the walker measured no list by itself; the equal counts below mean that
        // it used each list found.
        EXPECT_EQ(ahead->lists_measured, 0);
        EXPECT_EQ(ahead->lists_recalled, found_lists);
        f.st.lookahead = nullptr;
        f.st.measured_ahead = MeasuredAhead();
    }
}

}  // namespace
