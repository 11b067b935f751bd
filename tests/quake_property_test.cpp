// Quake demos generated from random well-formed messages (fixed seeds), run
// through the real binary: each splits into exactly the levels it was built
// from, and two demos one after the other split into the levels of both.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "byte_builder.h"
#include "quake_expect.h"
#include "scratch.h"

namespace {

using namespace quake_fixture;

struct Generator {
    std::mt19937 random;
    explicit Generator(uint32_t seed) : random(seed) {}

    // A number from 0 to n - 1; taken from the raw engine output, so that
    // the demos are the same with every standard library.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(random() % n); }
    bool one_in(uint32_t n) { return below(n) == 0; }

    // Text characters are never 0 (the text's end) nor 0x08 (a print's
    // code), so no text can hold a level signature; they do hold 0x02, the
    // newline and the letters of "version", so that near misses abound.
    std::string text(size_t max_length) {
        static const char alphabet[] = "VERSIONversion \x02\n\x01.:/\\_-0123456789abcdefgh\x7f\xff";
        std::string t;
        size_t length = below(static_cast<uint32_t>(max_length + 1));
        for (size_t i = 0; i < length; ++i) t += alphabet[below(sizeof alphabet - 1)];
        return t;
    }
    ByteBuilder& coords(ByteBuilder& b) {
        for (int i = 0; i < 3; ++i) b.le16(static_cast<int>(below(65536)));
        return b;
    }

    // One server message of the Quake protocol 15, of a kind picked at random.
    Bytes message() {
        ByteBuilder b;
        switch (below(22)) {
            case 0: return b.u8(1).bytes;                                             // nop
            case 1: return b.u8(3).u8(below(32)).le32(random()).bytes;                // update stat
            case 2: return b.u8(4).le32(15).bytes;                                    // version
            case 3: return b.u8(5).le16(static_cast<int>(below(600))).bytes;          // set view
            case 4: {                                                                 // sound
                int mask = static_cast<int>(below(4));
                b.u8(6).u8(mask);
                if (mask & 1) b.u8(below(256));
                if (mask & 2) b.u8(below(256));
                b.le16(static_cast<int>(random())).u8(below(256));
                return coords(b).bytes;
            }
            case 5: return b.u8(7).le32(random()).bytes;                              // time
            case 6: {                                                                 // print
                static const char* near_misses[] = {"\x02\nVERSIOM 1.09", "\x02\nVERS", "\x02\rVERSION",
                                                    "\x02\x02\nVERSION", "\x02\n\x02\nversion"};
                if (one_in(3)) return b.u8(8).text(near_misses[below(5)]).bytes;
                return b.u8(8).text(text(40)).bytes;
            }
            case 7: return b.u8(9).text(text(30)).bytes;                              // stuff text
            case 8: return b.u8(10).u8(below(256)).u8(below(256)).u8(below(256)).bytes;  // set angle
            case 9: return b.u8(12).u8(below(64)).text(text(12)).bytes;               // light style
            case 10: return b.u8(13).u8(below(16)).text(text(15)).bytes;              // update name
            case 11: return b.u8(14).u8(below(16)).le16(static_cast<int>(random())).bytes;  // update frags
            case 12: return b.u8(16).le16(static_cast<int>(random())).bytes;          // stop sound
            case 13: return b.u8(17).u8(below(16)).u8(below(256)).bytes;              // update colors
            case 14: return coords(b.u8(19).u8(below(256)).u8(below(256))).bytes;    // damage
            case 15: return b.u8(25).u8(1 + below(4)).bytes;                          // sign-on stage
            case 16: return b.u8(26).text(text(40)).bytes;                            // center print
            case 17: return b.u8(27 + below(2)).bytes;                                // killed monster, found secret
            case 18: return coords(b.u8(29)).u8(below(256)).u8(below(256)).u8(below(256)).bytes;  // static sound
            case 19: return b.u8(30 + 3 * below(2)).bytes;                            // intermission, sell screen
            case 20: return b.u8(31 + 3 * below(2)).text(text(40)).bytes;             // finale, cut scene
            default: return b.u8(32).u8(below(12)).u8(below(12)).bytes;               // cd track
        }
    }

    // A block of 1 to 8 random messages, with random view angles.
    ByteBuilder& play_block(ByteBuilder& out) {
        ByteBuilder messages;
        for (uint32_t n = 1 + below(8); n > 0; --n) messages.append(message());
        out.le32(static_cast<int64_t>(messages.size()));
        for (int i = 0; i < 3; ++i) out.le32(random());
        return out.append(messages.bytes);
    }

    std::string map_name() {
        // Few maps, so that names repeat and collide with the input's name.
        static const char* common[] = {"e1m1", "dm3", "start", "in", "e1m1_1"};
        if (!one_in(4)) return common[below(5)];
        std::string name;
        for (uint32_t n = 1 + below(10); n > 0; --n) name += "abcdefghijklmnopqrstuvwxyz0123456789_"[below(37)];
        return name;
    }
};

struct GeneratedLevel {
    int64_t start;
    std::string title;
    std::string map;
};

struct GeneratedDemo {
    Bytes bytes;
    std::vector<GeneratedLevel> levels;
};

// A demo of 1 to 5 levels; before the first level may come blocks recorded
// before the version print.
GeneratedDemo generate_demo(Generator& g) {
    GeneratedDemo demo;
    ByteBuilder b;
    b.chars(g.one_in(2) ? "-1\n" : std::to_string(g.below(10)) + "\n");
    for (uint32_t n = g.below(3); n > 0; --n) g.play_block(b);
    for (uint32_t level = 1 + g.below(5); level > 0; --level) {
        static const char* words[] = {"VERSION", "version", "Version", "vErSiOn"};
        GeneratedLevel l{static_cast<int64_t>(b.size()), g.text(30), g.map_name()};
        ByteBuilder first;
        first.append(version_print(words[g.below(4)]));
        first.append(server_info(l.title, {(g.one_in(2) ? "maps/" : "MAPS/") + l.map + ".bsp", "progs/player.mdl"}));
        for (uint32_t n = g.below(4); n > 0; --n) first.append(g.message());
        block(b, first.bytes);
        for (uint32_t n = g.below(12); n > 0; --n) g.play_block(b);
        demo.levels.push_back(l);
    }
    demo.bytes = b.bytes;
    return demo;
}

void expect_splits_into(const Bytes& input, const std::vector<GeneratedLevel>& levels) {
    std::vector<std::string> maps;
    for (const GeneratedLevel& l : levels) maps.push_back(l.map);
    std::vector<std::string> names = numbered_level_names(maps, "in.dem");
    std::vector<Level> expected_levels;
    for (size_t i = 0; i < levels.size(); ++i) expected_levels.push_back({levels[i].start, levels[i].title, names[i]});

    expect_quake_split_run(input, expected_levels);
}

TEST(QuakeProperties, GeneratedDemosSplitIntoTheLevelsTheyWereBuiltFrom) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Generator g(seed);
        GeneratedDemo demo = generate_demo(g);
        expect_splits_into(demo.bytes, demo.levels);
        if (HasFailure()) break;
    }
}

TEST(QuakeProperties, TwoDemosOneAfterTheOtherSplitIntoTheLevelsOfBoth) {
    // The first demo's last level runs up to the second demo's first level:
    // it takes along the second demo's header line and anything recorded
    // before its first level.
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Generator g(1000 + seed);
        GeneratedDemo first = generate_demo(g);
        GeneratedDemo second = generate_demo(g);
        Bytes both = ByteBuilder().append(first.bytes).append(second.bytes).bytes;
        std::vector<GeneratedLevel> levels = first.levels;
        for (GeneratedLevel l : second.levels) {
            l.start += static_cast<int64_t>(first.bytes.size());
            levels.push_back(l);
        }
        expect_splits_into(both, levels);
        if (HasFailure()) break;
    }
}

}  // namespace
