#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "byte_builder.h"
#include "quake/quake_split.h"

namespace {

using namespace quake_fixture;

struct ScanResult {
    std::vector<int64_t> starts;
    int64_t length = 0;
    std::string printed;
};

ScanResult scan(const Bytes& input) {
    ScanResult result;
    FILE* in = tmpfile();
    if (!input.empty()) std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    testing::internal::CaptureStdout();
    result.starts = scan_quake_levels(in, result.length);
    result.printed = testing::internal::GetCapturedStdout();
    std::fclose(in);
    return result;
}

TEST(ScanQuakeLevels, SignatureCases) {
    // Every input puts 16 bytes of "block header" before the interesting bytes.
    struct Case {
        const char* label;
        Bytes tail;
        std::vector<int64_t> starts;
    } cases[] = {
        {"upper case", ByteBuilder().u8(8).u8(2).u8(10).chars("VERSION").bytes, {0}},
        {"lower case", ByteBuilder().u8(8).u8(2).u8(10).chars("version").bytes, {0}},
        {"mixed case", ByteBuilder().u8(8).u8(2).u8(10).chars("Version").bytes, {0}},
        {"other word", ByteBuilder().u8(8).u8(2).u8(10).chars("VERSIOM").bytes, {}},
        {"08 08 02 0A: the second 08 is eaten by the first candidate",
         ByteBuilder().u8(8).u8(8).u8(2).u8(10).chars("VERSION").bytes, {}},
        {"a signature inside the seven bytes of a failed one",
         ByteBuilder().u8(8).u8(2).u8(10).u8(8).u8(2).u8(10).chars("VERSION").bytes, {}},
        {"partly matched at the end", ByteBuilder().u8(8).u8(2).u8(10).chars("VERS").bytes, {}},
        {"08 02 then end", ByteBuilder().u8(8).u8(2).bytes, {}},
        {"two signatures", ByteBuilder().u8(8).u8(2).u8(10).chars("VERSION").repeat(0, 20)
                               .u8(8).u8(2).u8(10).chars("version").bytes, {0, 10 + 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes input = ByteBuilder().repeat(0, 16).append(c.tail).bytes;
        ScanResult r = scan(input);
        EXPECT_EQ(r.starts, c.starts);
        EXPECT_EQ(r.length, static_cast<int64_t>(input.size()));
        std::string expected;
        for (int64_t s : c.starts) {
            char line[80];
            std::snprintf(line, sizeof line, "Found level at offset: %lld %llX (hex)\n",
                          static_cast<long long>(s), static_cast<unsigned long long>(s));
            expected += line;
        }
        EXPECT_EQ(r.printed, expected);
    }
}

TEST(ScanQuakeLevels, SignatureCloserThanOneHeaderToTheStartIsNoLevel) {
    Bytes input = ByteBuilder().repeat(0, 15).u8(8).u8(2).u8(10).chars("VERSION").bytes;
    EXPECT_TRUE(scan(input).starts.empty());
    input.insert(input.begin(), 0);
    EXPECT_EQ(scan(input).starts, std::vector<int64_t>{0});
}

TEST(ScanQuakeLevels, SignaturesAcrossReadChunksAreFound) {
    // The scan reads in chunks of 64 KiB; put a signature across every
    // chunk boundary position of interest.
    for (size_t split = 1; split < 10; ++split) {
        size_t before = 65536 - split;
        Bytes input = ByteBuilder().repeat(0, before).u8(8).u8(2).u8(10).chars("VERSION").repeat(0, 5).bytes;
        ScanResult r = scan(input);
        EXPECT_EQ(r.starts, std::vector<int64_t>{static_cast<int64_t>(before) - 16}) << split;
    }
}

struct NamesCase {
    const char* label;
    Bytes chunk;
    std::string title;
    std::string map;
};

TEST(ReadQuakeLevelNames, TakesTitleAndMapOnlyFromBytesRead) {
    Bytes full = ByteBuilder().repeat(0, 16).append(level_start_messages("The Slipgate Complex", "maps/e1m1.bsp")).bytes;
    auto cut = [&](size_t n) { return Bytes(full.begin(), full.begin() + static_cast<long>(n)); };
    size_t print_end = 16 + version_print().size();  // first byte after the print
    size_t title_pos = print_end + 7;
    size_t model_pos = title_pos + std::string("The Slipgate Complex").size() + 1;

    std::vector<NamesCase> cases = {
        {"whole level start", full, "The Slipgate Complex", "e1m1"},
        {"no '.' in the model name",
         ByteBuilder().repeat(0, 16).append(level_start_messages("T", "maps/start")).bytes, "T", "start"},
        {"sixth character is '.'",
         ByteBuilder().repeat(0, 16).append(level_start_messages("T", "maps/.bsp")).bytes, "T", ""},
        {"model name shorter than five characters reads on past its end",
         ByteBuilder().repeat(0, 16).append(version_print()).u8(11).le32(15).u8(1).u8(0)
             .text("").text("ab").text("cdefgh.mdl").bytes, "", "efgh"},
        {"empty chunk", {}, "", ""},
        {"cut inside the print", cut(20), "", ""},
        {"cut before the title", cut(title_pos), "", ""},
        {"cut inside the title", cut(title_pos + 3), "", ""},
        {"cut inside the five skipped characters", cut(model_pos + 3), "The Slipgate Complex", ""},
        {"cut inside the map name", cut(model_pos + 7), "The Slipgate Complex", ""},
        {"cut right at the map name's dot", cut(model_pos + 9), "The Slipgate Complex", ""},
        {"cut just after the dot", cut(model_pos + 10), "The Slipgate Complex", "e1m1"},
    };
    for (const NamesCase& c : cases) {
        SCOPED_TRACE(c.label);
        QuakeLevelNames names;
        read_quake_level_names(c.chunk.data(), c.chunk.size(), names);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(names.title), names.title_length), c.title);
        EXPECT_EQ(std::string(names.map_name), c.map);
    }
}

TEST(ReadQuakeLevelNames, LongMapNamesAreCut) {
    Bytes chunk = ByteBuilder().repeat(0, 16).append(level_start_messages("T", "maps/" + std::string(400, 'q') + ".bsp")).bytes;
    QuakeLevelNames names;
    read_quake_level_names(chunk.data(), chunk.size(), names);
    EXPECT_EQ(std::string(names.map_name), std::string(QUAKE_MAP_NAME_MAX, 'q'));
}

}  // namespace
