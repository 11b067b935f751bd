// Properties of the Quake 2 rewriter over generated demos, seeded so that a
// failure can be replayed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dm2_block_chain.h"
#include "quake2/message_walker.h"
#include "quake2_builder.h"
#include "quake2_random.h"
#include "quake2_run.h"
#include "rewrite_fixture.h"
#include "scratch.h"

namespace {

// Walks every block of a written level file again, as one level, with the
// timer off: each message must parse with the walker's own layouts (no byte
// skipped, no bad type, nothing cut, nothing printed) and come out unchanged,
// since every rewrite the walker makes is already applied.
void expect_rewalk_unchanged(const std::string& name, const Bytes& file) {
    q2::BlockChain chain = q2::split_blocks(file, 65536);
    ASSERT_TRUE(chain.clean) << name;
    RewriteFixture f;
    for (size_t i = 0; i < chain.blocks.size(); ++i) {
        const Bytes& block = chain.blocks[i];
        f.load(block);
        testing::internal::CaptureStdout();
        walk_block(f.st);
        std::string printed = testing::internal::GetCapturedStdout();
        // The level report of the file's own server data is all it may say.
        if (printed.find("New map found: ") == 0) printed.erase(0, printed.find("    Demo mapname: "));
        if (printed.find("    Demo mapname: ") == 0) printed.erase(0, printed.find('\n') + 1);
        EXPECT_EQ(printed, "") << name << " block " << i;
        EXPECT_EQ(first_difference(f.written(), block), "") << name << " block " << i;
        EXPECT_EQ(f.length_field(), static_cast<int32_t>(block.size())) << name << " block " << i;
    }
}

TEST(Quake2Properties, GeneratedDemosSplitIntoCleanReparsableLevels) {
    const std::vector<std::vector<std::string>> option_sets = {{}, {"-t"}, {"-s2"}, {"-t", "-s1"}};
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::vector<std::string>& options = option_sets[seed % option_sets.size()];
        bool slow_motion = options.size() == 2 || (options.size() == 1 && options[0] == "-s2");
        q2::RandomDemoMaker maker(seed, !slow_motion);
        q2::RandomDemo demo = maker.make(static_cast<int>(seed % 4) + 1);

        Quake2Run run = run_quake2_split(demo.file, options);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out.find("bad"), std::string::npos) << run.result.out;
        EXPECT_EQ(run.result.out.find("damaged"), std::string::npos) << run.result.out;

        std::map<std::string, Bytes>& files = run.files;
        ASSERT_EQ(files.size(), demo.maps.size());
        for (const std::string& map : demo.maps) {
            std::string name = map + ".dm2";
            ASSERT_TRUE(files.count(name)) << name;
            Dm2ChainCheck check = check_dm2_block_chain(files[name].data(), files[name].size(), 1400);
            EXPECT_TRUE(check.clean) << name << ": " << check.problem;
            EXPECT_EQ(check.empty_blocks, 0u) << name;
            EXPECT_FALSE(check.end_marker) << name;
            expect_rewalk_unchanged(name, files[name]);
        }
    }
}

}  // namespace
