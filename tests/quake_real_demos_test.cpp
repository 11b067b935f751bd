// Real recorded Quake demos, none of them made by us.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quake_expect.h"
#include "scratch.h"

namespace {

struct RealLevel {
    size_t start;  // the offset of the level's first block
    const char* title;
    const char* file;
};

struct RealDemo {
    const char* file;
    std::vector<RealLevel> levels;
};

// Every .dem of the real demos folder, with the levels its README gives: each
// level's title and map, and where the second level of a two-level demo
// begins. A first level begins with the first block, right after the header
// line ("-1\n", or a CD track number such as "2\n").
const std::vector<RealDemo>& real_demos() {
    static const std::vector<RealDemo> demos = {
        // id's engine: the "VERSION" print opens the level.
        {"q1-quakefrommemory-demo1.dem", {{2, "the Police", "e1m3.dem"}}},
        {"q1-quakefrommemory-demo2.dem", {{3, "Goblet Grotto", "e1m4.dem"}}},
        {"q1-quakefrommemory-demo3.dem", {{3, "The door to Chthonian Condominium", "e1m6.dem"}}},
        {"q1-quakekit-demo1.dem", {{2, "The Tower of Despair", "e4m2.dem"}}},
        {"q1-quakekit-demo2.dem", {{2, "The Vaults of Zin", "e3m2.dem"}}},
        {"q1-quakekit-demo3.dem", {{2, "the Crypt of Decay", "e2m3.dem"}}},
        {"q1-qwtf-demo1.dem", {{3, "", "introseq.dem"}}},
        {"q1-revamped3ds-demo1.dem", {{3, "^B\nVERSION 1.09 SERVER (54945 CRC)", "ctf8.dem"}}},
        {"q1-revamped3ds-title.dem", {{3, "", "title.dem"}}},
        {"q1-librequake-demo1_lite.dem", {{3, "Baseless Base Banter", "lq_e0m1.dem"}}},
        {"q1-librequake-demo2_lite.dem", {{3, "Cruel Cave Conundrum", "lq_e0m2.dem"}}},
        {"q1-librequake-demo3_lite.dem", {{3, "Mountainous Mining Menace", "lq_e0m3.dem"}}},
        // "VERSION" print, protocol 999: the server info carries protocol flags.
        {"q1-librequake-demo2-rmq999.dem", {{3, "Echoes of Decay", "e2m5.dem"}}},
        // A mod's own prints in place of a banner.
        {"q1-vektar-demo1.dem", {{3, "", "bg.dem"}}},
        // The FitzQuake lineage's banner, protocols 15, 999 and 666.
        {"q1-librequake-demo2-fitz-p15.dem", {{3, "Meeting of The Parasites", "lq_e2m5.dem"}}},
        {"q1-librequake-demo3-fitz-rmq999.dem", {{3, "Hyperborea", "lqdm3.dem"}}},
        {"q1-librequake-MEDSR-fitz666-2levels.dem", {{3, "", "medusa.dem"}, {629215, "", "start.dem"}}},
        {"q1-librequake-demo2-fitz666-2levels.dem", {{3, "", "start.dem"}, {421810, "", "start_1.dem"}}},
        {"q1-librequake-lav_LibreHades-fitz666-2levels.dem",
         {{3, "Libre Hades", "LQ_greenwood.dem"}, {2579838, "", "start.dem"}}},
    };
    return demos;
}

TEST(QuakeRealDemos, EveryLevelOfEveryDemoComesOutByteForByte) {
    REQUIRE_REAL_DEMOS();
    for (const RealDemo& demo : real_demos()) {
        SCOPED_TRACE(demo.file);
        Bytes input = read_file(real_demos_dir() + "/" + demo.file);
        ASSERT_FALSE(input.empty());

        std::vector<Level> levels;
        for (const RealLevel& level : demo.levels) {
            levels.push_back({static_cast<int64_t>(level.start), level.title, level.file});
        }
        expect_quake_split_run(input, levels, "input.dem");
    }
}

TEST(QuakeRealDemos, TheTableCoversEveryDemoInTheFolder) {
    REQUIRE_REAL_DEMOS();
    std::vector<std::string> listed;
    for (const RealDemo& demo : real_demos()) listed.push_back(demo.file);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> present;
    for (const auto& entry : std::filesystem::directory_iterator(real_demos_dir())) {
        std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dem") == 0) present.push_back(name);
    }
    std::sort(present.begin(), present.end());
    EXPECT_EQ(listed, present);
}

}  // namespace
