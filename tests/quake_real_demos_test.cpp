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

// Every real level in one input, more levels than are written side by
// side: from a regular file the kernel copies the level bytes and several
// level files fill at once, named in order; from a FIFO the split reads and
// writes them one level after another. Both runs print the same and leave
// the same files, byte for byte, and those are the levels the table gives.
TEST(QuakeRealDemos, LevelsCopiedByTheKernelAreTheLevelsReadAndWritten) {
    if (testing_windows_build()) GTEST_SKIP() << "FIFOs are a POSIX matter";
    REQUIRE_REAL_DEMOS();
    Bytes input = as_bytes("-1\n");
    std::vector<Level> levels;
    for (const RealDemo& demo : real_demos()) {
        Bytes bytes = read_file(real_demos_dir() + "/" + demo.file);
        ASSERT_FALSE(bytes.empty()) << demo.file;
        int64_t base = static_cast<int64_t>(input.size()) - static_cast<int64_t>(demo.levels[0].start);
        for (const RealLevel& level : demo.levels) {
            levels.push_back({base + static_cast<int64_t>(level.start), level.title, level.file});
        }
        input.insert(input.end(), bytes.begin() + static_cast<long>(demo.levels[0].start), bytes.end());
    }
    // Maps met again take the next free number, in input order. The table
    // names a map met twice in one demo with its number ("start_1.dem").
    std::vector<std::string> maps;
    for (const Level& level : levels) {
        std::string map = level.file.substr(0, level.file.size() - 4);
        size_t cut = map.rfind('_');
        bool numbered = cut != std::string::npos && cut + 1 < map.size() &&
                        map.find_first_not_of("0123456789", cut + 1) == std::string::npos;
        if (numbered && std::find(maps.begin(), maps.end(), map.substr(0, cut)) != maps.end()) map.resize(cut);
        maps.push_back(map);
    }
    std::vector<std::string> names = numbered_level_names(maps, "input.dem");
    for (size_t i = 0; i < levels.size(); ++i) levels[i].file = names[i];
    Expected expected = expect_split(input, levels);

    ScratchDir by_file;
    write_file(by_file.file("input.dem"), input);
    RunResult file_run = run_dorvanel_in(by_file.path, {"input.dem"});
    ScratchDir by_fifo;
    RunResult fifo_run = run_dorvanel_on_fifo(by_fifo, "input.dem", input, {});
    EXPECT_EQ(file_run.status, 0);
    EXPECT_EQ(fifo_run.status, 0);
    EXPECT_EQ(file_run.out, expected.out);
    EXPECT_EQ(fifo_run.out, expected.out);
    expected.files["input.dem"] = input;
    expect_files(by_file, expected.files);
    expected.files.erase("input.dem");
    expect_files(by_fifo, expected.files);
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
