// The block-chain check that the Quake 2 fuzz target and tests apply to every
// written .dm2 file.
#include <gtest/gtest.h>

#include "byte_builder.h"
#include "dm2_block_chain.h"

namespace {

// Feeds hand-built byte chains to check_dm2_block_chain and compares its verdict, block count and
// exact problem text. A chain is a run of 4-byte little-endian lengths with their bytes behind
// them, ending with the data or at a length of -1. The first test passes no length limit; the
// second checks the limit's boundary.
TEST(Dm2BlockChain, AcceptsOnlyLengthsThatMatchTheBytesThatFollow) {
    struct Case {
        const char* label;
        Bytes file;
        bool clean;
        // Whole blocks passed before the check stops: a block of 0 bytes counts, the -1 marker and
        // a faulty block do not.
        size_t blocks;
        // Names the offset of the length field at fault: behind a 1-byte block that is 4 + 1 = 5.
        std::string problem;
    } cases[] = {
        {"empty file", {}, true, 0, ""},
        {"blocks of 3 and 0 bytes", ByteBuilder().le32(3).repeat(6, 3).le32(0).bytes, true, 2, ""},
        {"closed by the end marker", ByteBuilder().le32(1).u8(6).le32(-1).bytes, true, 1, ""},
        {"bytes after the end marker", ByteBuilder().le32(-1).le32(0).bytes, false, 0,
         "offset 0: bytes after the end marker (4)"},
        {"length one more than the bytes", ByteBuilder().le32(1).u8(6).le32(2).u8(6).bytes, false, 1,
         "offset 5: length runs past the end of the file (2)"},
        {"length field cut short", ByteBuilder().le32(1).u8(6).u8(0).u8(0).bytes, false, 1,
         "offset 5: length field cut short, bytes left (2)"},
        {"negative length", ByteBuilder().le32(-2).bytes, false, 0, "offset 0: negative length (-2)"},
        {"huge length", ByteBuilder().le32(0x7FFFFFFF).u8(6).bytes, false, 0,
         "offset 0: length runs past the end of the file (2147483647)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Dm2ChainCheck check = check_dm2_block_chain(c.file.data(), c.file.size());
        EXPECT_EQ(check.clean, c.clean);
        EXPECT_EQ(check.blocks, c.blocks);
        EXPECT_EQ(check.problem, c.problem);
    }
}

TEST(Dm2BlockChain, RefusesBlocksLongerThanTheLimitGiven) {
    // One block exactly at the limit and one a byte over; the second length field lies at 4 + 1496
    // = 1500.
    Bytes file = ByteBuilder().le32(1496).repeat(6, 1496).le32(1497).repeat(6, 1497).bytes;
    EXPECT_TRUE(check_dm2_block_chain(file.data(), file.size()).clean);
    Dm2ChainCheck check = check_dm2_block_chain(file.data(), file.size(), 1496);
    EXPECT_FALSE(check.clean);
    EXPECT_EQ(check.problem, "offset 1500: block longer than allowed (1497)");
}

}  // namespace
