// Real recorded Quake demos, none of them made by us.
#include <gtest/gtest.h>

#include <string>

#include "scratch.h"

namespace {

struct RealDemo {
    const char* file;
    const char* title;
    const char* map;
};

// The demos whose levels begin with the "VERSION" print.
const RealDemo VERSION_DEMOS[] = {
    {"q1-quakefrommemory-demo1.dem", "the Police", "e1m3"},
    {"q1-quakefrommemory-demo2.dem", "Goblet Grotto", "e1m4"},
    {"q1-quakefrommemory-demo3.dem", "The door to Chthonian Condominium", "e1m6"},
    {"q1-quakekit-demo1.dem", "The Tower of Despair", "e4m2"},
    {"q1-quakekit-demo2.dem", "The Vaults of Zin", "e3m2"},
    {"q1-quakekit-demo3.dem", "the Crypt of Decay", "e2m3"},
    {"q1-qwtf-demo1.dem", "", "introseq"},
    {"q1-revamped3ds-demo1.dem", "\x02\nVERSION 1.09 SERVER (54945 CRC)", "ctf8"},
    {"q1-revamped3ds-title.dem", "", "title"},
    {"q1-librequake-demo1_lite.dem", "Baseless Base Banter", "lq_e0m1"},
    {"q1-librequake-demo2_lite.dem", "Cruel Cave Conundrum", "lq_e0m2"},
    {"q1-librequake-demo3_lite.dem", "Mountainous Mining Menace", "lq_e0m3"},
};

// Offset of the one version print, found with a search of our own.
size_t version_print_offset(const Bytes& demo) {
    for (size_t i = 0; i + 10 <= demo.size(); ++i) {
        if (demo[i] != 8 || demo[i + 1] != 2 || demo[i + 2] != '\n') continue;
        std::string word(demo.begin() + static_cast<long>(i) + 3, demo.begin() + static_cast<long>(i) + 10);
        for (char& c : word) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (word == "VERSION") return i;
    }
    return std::string::npos;
}

TEST(QuakeRealDemos, EachVersionDemoGivesItsLevelByteForByte) {
    for (const RealDemo& demo : VERSION_DEMOS) {
        SCOPED_TRACE(demo.file);
        Bytes input = read_file(real_demos_dir() + "/" + demo.file);
        size_t print = version_print_offset(input);
        ASSERT_NE(print, std::string::npos);
        size_t start = print - 16;

        ScratchDir dir;
        write_file(dir.file("input.dem"), input);
        RunResult r = run_dorvanel_in(dir.path, {"input.dem"});
        std::string file = std::string(demo.map) + ".dem";
        Bytes expected = as_bytes("-1\n");
        expected.insert(expected.end(), input.begin() + static_cast<long>(start), input.end());

        char found[96];
        std::snprintf(found, sizeof found, "Found level at offset: %zu %zX (hex)\n", start, start);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("Dorvanel Version 1.01\n\nLocating levels...\n") + found +
                             "Writing files...\nlevel demo size = " + std::to_string(expected.size()) + "\n" +
                             demo.title + "\nWriting demo to: " + file + "\n");
        auto files = files_in(dir.path);
        EXPECT_EQ(files.size(), 2u);
        ASSERT_TRUE(files.count(file));
        EXPECT_TRUE(files[file] == expected);
    }
}

}  // namespace
