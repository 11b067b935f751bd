// Demos of our own, made into archives by dzip itself and rebuilt by our
// reader: each stresses the re-coded messages the real archives use
// little or not at all (protocol 666's large entities, models, frames and
// sounds, fields sent at their baseline's value, baselines past entity
// 1023, long time steps, entities that come and go, Nehahra's messages),
// and each must come back as dzip's own unpacking gives it. Skipped,
// saying so, when dzip is not beside the checkout.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/demo_stream.h"
#include "dz_builder.h"
#include "quake/dz_demo.h"
#include "scratch.h"

namespace {

std::string dzip_path() {
    const char* given = std::getenv("DORVANEL_DZIP");
    return given != nullptr ? given : real_demos_dir() + "/../tools/dzip";
}

// The entry's bytes as our reader gives them; `failed` when it failed, and
// its type as the directory gives it.
Bytes read_entry(const std::string& archive, std::string& problem, bool& failed, uint32_t& type) {
    set_dz_demo_decoder(&QUAKE_DZ_DEMO_DECODER);
    Bytes out;
    failed = true;
    FILE* file = std::fopen(archive.c_str(), "rb");
    if (file == nullptr) return out;
    std::vector<DzEntry> entries;
    DemoStream stream;
    if (read_dz_directory(file, entries, problem) && entries.size() == 1 &&
        open_demo_stream(stream, file, "x", InputContainer::dz, nullptr, &entries[0])) {
        uint8_t chunk[8192];
        for (size_t n; (n = read_demo_stream(stream, chunk, sizeof chunk)) > 0;) out.insert(out.end(), chunk, chunk + n);
        failed = demo_stream_failed(stream);
        problem = stream.problem;
        type = entries[0].type;
    }
    close_demo_stream(stream);
    std::fclose(file);
    return out;
}

struct Entity {
    int number;
    int model;
    int frame;
    int origin[3];
    int angle[3];
    int alpha = 0;  // protocol 666's extension fields, 0 when not sent
    int scale = 0;
    int lerpfinish = 0;
    bool nehahra = false;  // protocol 15: the Nehahra mod's transparency, full-bright
};

uint32_t float_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// An entity update as the engines write it: flags, the entity, and the
// fields that differ from its baseline `base` (all sent when `all`).
Bytes entity_update(const Entity& e, const Entity& base, bool fitz, bool all, bool nolerp) {
    uint32_t bits = 0x80;
    ByteBuilder fields;
    if (e.number > 255 || all) bits |= 1u << 14;
    if (e.model != base.model || all) bits |= 1u << 10;
    if (e.frame != base.frame || all) bits |= 1u << 6;
    for (int axis = 0; axis < 3; ++axis) {
        static const uint32_t origin_bits[3] = {1u << 1, 1u << 2, 1u << 3};
        static const uint32_t angle_bits[3] = {1u << 8, 1u << 4, 1u << 9};
        if (e.origin[axis] != base.origin[axis] || all) bits |= origin_bits[axis];
        if (e.angle[axis] != base.angle[axis] || all) bits |= angle_bits[axis];
    }
    if (nolerp) bits |= 1u << 5;
    if (!fitz && e.nehahra) bits |= 1u << 15;
    if (fitz) {
        if (e.alpha != 0) bits |= 1u << 16;
        if (e.scale != 0) bits |= 1u << 20;
        if ((e.frame >> 8) != 0) bits |= 1u << 17;
        if ((e.model >> 8) != 0) bits |= 1u << 18;
        if (e.lerpfinish != 0) bits |= 1u << 19;
    }
    if (bits & 0xFFFF00u) bits |= 1u;
    if (fitz && (bits & 0xFF0000u)) bits |= 1u << 15;
    ByteBuilder out;
    out.u8(static_cast<int>(bits & 0xFF));
    if (bits & 1u) out.u8(static_cast<int>((bits >> 8) & 0xFF));
    if (fitz && (bits & (1u << 15))) out.u8(static_cast<int>((bits >> 16) & 0xFF));
    if (bits & (1u << 14)) {
        out.le16(e.number);
    } else {
        out.u8(e.number);
    }
    if (bits & (1u << 10)) out.u8(e.model & 0xFF);
    if (bits & (1u << 6)) out.u8(e.frame & 0xFF);
    if (bits & (1u << 1)) out.le16(e.origin[0]);
    if (bits & (1u << 8)) out.u8(e.angle[0]);
    if (bits & (1u << 2)) out.le16(e.origin[1]);
    if (bits & (1u << 4)) out.u8(e.angle[1]);
    if (bits & (1u << 3)) out.le16(e.origin[2]);
    if (bits & (1u << 9)) out.u8(e.angle[2]);
    if (!fitz && e.nehahra) {
        // 2: a full-bright value follows the alpha.
        out.le32(float_bits(2.0f)).le32(float_bits(0.5f)).le32(float_bits(1.0f));
    }
    if (bits & (1u << 16)) out.u8(e.alpha);
    if (bits & (1u << 20)) out.u8(e.scale);
    if (bits & (1u << 17)) out.u8(e.frame >> 8);
    if (bits & (1u << 18)) out.u8(e.model >> 8);
    if (bits & (1u << 19)) out.u8(e.lerpfinish);
    return out.bytes;
}

Bytes baseline(const Entity& e, bool flagged) {
    ByteBuilder out;
    if (!flagged) {
        out.u8(22).le16(e.number).u8(e.model).u8(e.frame).u8(3).u8(1);
    } else {
        int bits = (e.model > 255 ? 1 : 0) | (e.frame > 255 ? 2 : 0) | (e.alpha != 0 ? 4 : 0);
        out.u8(42).le16(e.number).u8(bits);
        if (bits & 1) {
            out.le16(e.model);
        } else {
            out.u8(e.model);
        }
        if (bits & 2) {
            out.le16(e.frame);
        } else {
            out.u8(e.frame);
        }
        out.u8(3).u8(1);
    }
    for (int axis = 0; axis < 3; ++axis) out.le16(e.origin[axis]).u8(e.angle[axis]);
    if (flagged && e.alpha != 0) out.u8(e.alpha);
    return out.bytes;
}

// Client data: health, ammunition and weapons; the large counts of
// protocol 666 when `fitz`.
Bytes client_data(int frame, bool fitz) {
    uint32_t bits = (1u << 9) | (1u << 10) | (frame % 3 == 0 ? 1u << 0 : 0u) | (1u << 5) | (1u << 12) | (1u << 14);
    if (frame % 4 == 1) bits |= 1u << 2;  // punch
    if (frame % 5 == 2) bits |= 1u << 13;  // armour
    int ammo = fitz ? 200 + frame * 13 : 20 + frame;
    if (fitz && ammo > 255) bits |= 1u << 18;
    if (fitz) bits |= 1u << 16;  // the weapon's high byte
    if (bits & 0xFF0000u) bits |= 1u << 15;
    ByteBuilder out;
    out.u8(15).le16(static_cast<int>(bits & 0xFFFF));
    if (bits & (1u << 15)) out.u8(static_cast<int>((bits >> 16) & 0xFF));
    if (bits & (1u << 0)) out.u8(frame % 3 == 0 && frame % 2 == 0 ? 22 : 30);
    if (bits & (1u << 2)) out.u8(256 - 3);
    out.u8(frame * 7 & 0xFF);  // velocity1
    out.le32(0x4001 | (frame & 4 ? 0x10 : 0));
    out.u8(frame % 6);  // weapon frame
    if (bits & (1u << 13)) out.u8(frame % 2 == 0 ? 0 : 50);
    out.u8(fitz ? 0x34 : 1);  // weapon model
    out.le16(100 - frame);
    out.u8(ammo & 0xFF).u8(25).u8(0).u8(frame).u8(0).u8(1);
    if (fitz) out.u8(1);  // weapon2
    if (bits & (1u << 18)) out.u8(ammo >> 8);
    return out.bytes;
}

// A demo of `frames` frames: baselines, then entities moving, coming and
// going, with sounds on them and a time step now and then past 16 bits.
// Now and then the entity at `sent_whole` of the list is sent with every
// field, its baseline's values among them; with `nehahra`, the Nehahra
// mod's transparency and pictures.
Bytes crafted_demo(bool fitz, int frames, size_t sent_whole, bool nehahra = false) {
    ByteBuilder demo;
    demo.chars("-1\n");
    int protocol = fitz ? 666 : 15;
    quake_fixture::block(demo, ByteBuilder()
                                   .append(quake_fixture::fitzquake_print())
                                   .append(quake_fixture::server_info("Crafted", {"maps/e1m1.bsp", "progs/player.mdl"},
                                                                      protocol))
                                   .u8(0)
                                   .bytes);
    std::vector<Entity> bases = {
        {1, 2, 0, {100, 200, 300}, {0, 64, 0}},
        {7, 3, 4, {-500, 20, 8}, {10, 20, 30}},
        {300, 5, 1, {0, 0, 0}, {0, 0, 0}},
    };
    if (fitz) {
        bases.push_back({1100, 6, 2, {40, 40, 40}, {1, 2, 3}});
        bases.push_back({1500, 300, 260, {-8, 16, -32}, {0, 128, 0}, 128});
    }
    ByteBuilder signon;
    for (const Entity& e : bases) signon.append(baseline(e, fitz && e.number == 1500));
    quake_fixture::block(demo, signon.bytes);
    uint32_t clock = 0x40000000;
    for (int f = 0; f < frames; ++f) {
        ByteBuilder messages;
        clock += (f % 7 == 3) ? 0x123456 : 0x1000 + static_cast<uint32_t>(f);
        messages.u8(7).le32(clock);
        messages.append(client_data(f, fitz));
        for (size_t i = 0; i < bases.size(); ++i) {
            if ((f + static_cast<int>(i)) % 5 == 4) continue;  // gone this frame
            Entity e = bases[i];
            for (int axis = 0; axis < 3; ++axis) e.origin[axis] += (f * (axis + 1) * 3) % 50 - (f % 9 == 0 ? 900 : 0);
            e.angle[1] = (e.angle[1] + f * 5) & 0xFF;
            e.frame = (bases[i].frame + f / 2) % (fitz && i == 4 ? 300 : 8);
            if (fitz && i >= 3) {
                e.frame = bases[i].frame + (f % 3);
                e.scale = f % 4 == 0 ? 16 : 0;
                e.lerpfinish = f % 5 == 1 ? 9 : 0;
            }
            e.nehahra = nehahra && i == 1 && f % 3 == 0;
            bool all = f % 11 == 5 && i == sent_whole;
            messages.append(entity_update(e, bases[i], fitz, all, f % 8 == 3));
        }
        if (f % 4 == 2) {
            // A sound on entity 7: volume, entity and channel, sound, origin.
            messages.u8(6).u8(1).u8(200).le16((7 << 3) | (f % 8)).u8(3);
            messages.le16(-500 + f).le16(20).le16(8 + f);
        }
        if (fitz && f % 6 == 1) {
            // A large entity and a large sound.
            messages.u8(6).u8(0x18).le16(1500).u8(2).le16(400).le16(1).le16(2).le16(3);
        }
        if (f == 4) messages.u8(23).u8(3).le16(10).le16(20).le16(30);  // an explosion
        if (nehahra && f == 6) {
            // Nehahra's pictures: shown (a name, a picture, a place), hidden.
            messages.u8(35).text("logo").text("gfx/logo.lmp").u8(10).u8(20);
            messages.u8(36).text("logo");
        }
        quake_fixture::block(demo, messages.bytes);
    }
    return demo.bytes;
}

// Our reader gives exactly what `dzip -x` gives. Where dzip's own unpacking
// does not give the demo back (its CRC check fails), ours fails the same
// way with the same bytes. One such case: in protocol 666 a frame number
// past 255 sent whole while at its baseline's value (its low byte sent
// with the high one): dzip 3.2 keeps no mark that the low byte was sent, a
// fault of its encoder that no reader can undo.
TEST(DzRoundTrip, DemosOfOurOwnComeBackAsDzipUnpacksThem) {
    std::string dzip = dzip_path();
    if (std::FILE* f = std::fopen(dzip.c_str(), "rb")) {
        std::fclose(f);
    } else {
        if (running_under_ci()) FAIL() << "no dzip at " << dzip << " (set DORVANEL_DZIP)";
        GTEST_SKIP() << "no dzip at " << dzip << " (set DORVANEL_DZIP)";
    }
    struct Case {
        const char* label;
        Bytes demo;
        bool dzip_gives_it_back;
    };
    std::vector<Case> cases = {
        {"protocol 15", crafted_demo(false, 60, 1), true},
        {"protocol 666", crafted_demo(true, 60, 1), true},
        {"protocol 15 with Nehahra's messages", crafted_demo(false, 60, 1, true), true},
        {"protocol 666, a frame past 255 sent at its baseline's value", crafted_demo(true, 60, 4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        write_file(dir.file("x.dem"), c.demo);
        std::string command = "cd '" + dir.path + "' && '" + dzip + "' x.dem -o x.dz >dzip.txt 2>&1 && mkdir unpacked" +
                              " && cd unpacked && '" + dzip + "' -x ../x.dz >../unpacked.txt 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::string said = as_text(read_file(dir.file("dzip.txt")));
        EXPECT_EQ(said.find("warning"), std::string::npos) << "dzip stored the demo as it stands: " << said;
        Bytes unpacked = read_file(dir.file("unpacked/x.dem"));
        EXPECT_EQ(unpacked == c.demo, c.dzip_gives_it_back) << as_text(read_file(dir.file("unpacked.txt")));
        std::string problem;
        bool failed = true;
        uint32_t type = 0;
        Bytes rebuilt = read_entry(dir.file("x.dz"), problem, failed, type);
        EXPECT_TRUE(type == DZ_TYPE_DEMO || type == DZ_TYPE_NEHAHRA) << "dzip did not re-code the demo: type " << type;
        EXPECT_EQ(first_difference(rebuilt, unpacked), "");
        EXPECT_EQ(failed, !c.dzip_gives_it_back) << problem;
    }
}

}  // namespace
