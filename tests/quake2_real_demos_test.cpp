// Real recorded Quake 2 demos, none of them made by us.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quake2_builder.h"
#include "quake2_run.h"
#include "scratch.h"

namespace {

Bytes real(const std::string& name) {
    return read_file(real_demos_dir() + "/" + name);
}

// A demo and what its split must give: `level` and `map` are texts of the printed report, `output`
// the name of the one file written.
struct Protocol34Demo {
    const char* file;
    const char* level;
    const char* map;
    const char* output;
};

const Protocol34Demo PROTOCOL_34_DEMOS[] = {
    {"q2-libq2-test.dm2", "The Edge", "q2dm1.bsp", "q2dm1.dm2"},
    {"q2-libq2-testduel.dm2", "The Chastity Belt Duel  -  by JaLisK0", "q2rdm2.bsp", "q2rdm2.dm2"},
};

TEST(Quake2RealDemos, Protocol34DemosSplitIntoCleanChains) {
    REQUIRE_REAL_DEMOS();
    for (const Protocol34Demo& demo : PROTOCOL_34_DEMOS) {
        // Only the first element spells out its type; the braced lists after it take theirs from
        // it.
        for (std::vector<std::string> options : {std::vector<std::string>{}, {"-t"}, {"-t", "-s2"}}) {
            SCOPED_TRACE(std::string(demo.file) + " with " + std::to_string(options.size()) + " options");
            Quake2Run run = run_quake2_split(real(demo.file), options);
            EXPECT_EQ(run.result.status, 0);
            // The whole output is compared, so an extra notice fails the test too. The report is
            // the same under all three option sets: the server data lies at 4, just behind the
            // length field of the block at 0.
            EXPECT_EQ(run.result.out, BANNER + "New map found: " + demo.level + "\n  offset: 4  block: 0\n" +
                                          "    Demo mapname: " + demo.map + "\n" + "Writing demo to: " + demo.output + "\n");
            ASSERT_EQ(run.files.size(), 1u);
            ASSERT_TRUE(run.files.count(demo.output));
            q2::BlockChain chain = q2::split_blocks(run.files[demo.output]);
            EXPECT_TRUE(chain.clean) << "every block within 1400 bytes, none empty, lengths exact";
            EXPECT_GT(chain.blocks.size(), 10u);
        }
    }
}

TEST(Quake2RealDemos, StallInTheSmallDemoIsCut) {
    REQUIRE_REAL_DEMOS();
    // Blocks 7 to 18 of this demo have length 32: the twelfth, block 18, is
    // not written; the final -1 block is never written either.
    Bytes input = real("q2-libq2-test.dm2");
    q2::BlockChain in = q2::split_blocks(input);
    ASSERT_EQ(in.blocks.size(), 29u);
    Quake2Run run = run_quake2_split(input);
    q2::BlockChain out = q2::split_blocks(run.files["q2dm1.dm2"]);
    ASSERT_TRUE(out.clean);
    ASSERT_EQ(out.blocks.size(), 28u);
    // `i` counts input blocks and `o` written ones. Skipping 18 leaves `o` one behind from there
    // on, so input block 19 is compared with written block 18.
    for (size_t i = 0, o = 0; i < in.blocks.size(); ++i) {
        if (i == 18) continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(out.blocks[o].size(), in.blocks[i].size());
        // Block 19 follows the stall: only its frame's delta number may change.
        size_t differing = 0;
        // Both sizes bound the loop because the size check above reports a mismatch without
        // stopping the test.
        for (size_t b = 0; b < in.blocks[i].size() && b < out.blocks[o].size(); ++b) {
            if (in.blocks[i][b] != out.blocks[o][b]) ++differing;
        }
        // The delta number takes four bytes, and those that happen to agree in the old and the new
        // number do not count, hence at most 4. Block 19 needs a new one because the frame before
        // it was not written.
        EXPECT_LE(differing, i == 19 ? 4u : 0u);
        ++o;
    }
}

TEST(Quake2RealDemos, OtherProtocolsAreRefusedWithoutJunkFiles) {
    REQUIRE_REAL_DEMOS();
    struct Case {
        const char* file;
        const char* protocol;
    } cases[] = {
        {"q2-mission64-demo1-kmq2p56.dm2", "protocol 56"},
        {"q2-q2test-demo1-p25.dm2", "protocol"},
    };
    // The second case names no protocol number, so its search text ends at the word and matches
    // whatever number follows. A refused demo must end with status 3 and leave no file behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Quake2Run run = run_quake2_split(real(c.file));
        EXPECT_EQ(run.result.status, 3);
        EXPECT_NE(run.result.out.find(std::string("Server data of ") + c.protocol), std::string::npos);
        EXPECT_NE(run.result.out.find("stopping here.\n"), std::string::npos);
        EXPECT_TRUE(run.files.empty());
    }
}

TEST(Quake2RealDemos, TwoDemosInOneInputGiveBothLevels) {
    REQUIRE_REAL_DEMOS();
    Bytes first = real("q2-libq2-test.dm2");
    Bytes second = real("q2-libq2-testduel.dm2");
    Quake2Run alone_first = run_quake2_split(first);
    Quake2Run alone_second = run_quake2_split(second);
    // Each level must come out just as it does when its demo is split alone, so nothing of the
    // first level may carry over into the second.
    Quake2Run both = run_quake2_split(q2::concat({first, second}));
    EXPECT_EQ(both.result.status, 0);
    ASSERT_EQ(both.files.size(), 2u);
    EXPECT_EQ(first_difference(both.files["q2dm1.dm2"], alone_first.files["q2dm1.dm2"]), "");
    EXPECT_EQ(first_difference(both.files["q2rdm2.dm2"], alone_second.files["q2rdm2.dm2"]), "");
    // The expected output is both single outputs in a row, with the second banner cut off.
    std::string expected_out = alone_first.result.out + alone_second.result.out.substr(BANNER.size());
    std::string second_report = "  offset: " + std::to_string(first.size() + 4) + "  block: " + std::to_string(first.size());
    // Both reports say offset 4 and block 0, so the search runs from the end to reach the second.
    // Its figures move by the first demo's size: after 1000 bytes they would be 1004 and 1000.
    size_t at = expected_out.rfind("  offset: 4  block: 0");
    expected_out.replace(at, std::string("  offset: 4  block: 0").size(), second_report);
    EXPECT_EQ(both.result.out, expected_out);
}

}  // namespace
