// Random well-formed Quake 2 demos, for property tests: every message kind,
// with masks, flags, texts and lengths drawn at random but always complete
// within its block.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "quake2_builder.h"

namespace q2 {

struct RandomDemo {
    Bytes file;
    std::vector<std::string> maps;  // one per level, in order
};

class RandomDemoMaker {
public:
    // Without `rewritten_kinds`, no message the rewriter changes or drops
    // ("cmd" and "precache" stuff texts, downloads, "client" layouts) is
    // made: slow motion repeats input bytes as they came, so only then is a
    // repeat's every message as the rewriter would write it.
    explicit RandomDemoMaker(uint32_t seed, bool rewritten_kinds = true)
        : rng_(seed), rewritten_kinds_(rewritten_kinds) {}

    // `levels` levels, each of 5 to 60 blocks, after 0 to 3 blocks that come
    // before any server data.
    RandomDemo make(int levels) {
        RandomDemo demo;
        ByteBuilder file;
        protocol_ = 26;
        for (int i = pick(0, 3); i > 0; --i) block(file, random_block(pick(20, 1300)));
        for (int level = 0; level < levels; ++level) {
            protocol_ = pick(26, 34);
            std::string map = "map" + std::to_string(level) + "_" + std::to_string(pick(0, 999));
            demo.maps.push_back(map);
            Bytes start = concat({server_data("Level " + std::to_string(level), protocol_, pick(0, 1)),
                                  map_config(map + ".bsp")});
            block(file, concat({start, random_block(pick(0, 600))}));
            for (int i = pick(5, 60); i > 0; --i) block(file, random_block(pick(20, 1300)));
        }
        demo.file = file.bytes;
        return demo;
    }

    // A demo shaped as players record them: `levels` levels of `frames`
    // blocks each, nearly every block a frame, the player's state and the
    // entities, now and then with sounds, effects or a config string after
    // it; and among them what the rules act on: stalls (runs of blocks of one
    // length), pauses, blocks of no bytes, stat 13 values, "cmd" texts and
    // scoreboards.
    RandomDemo make_recording(int levels, int frames) {
        RandomDemo demo;
        ByteBuilder file;
        for (int level = 0; level < levels; ++level) {
            // Protocols of the same layouts, then the oldest.
            const int protocols[] = {34, 31, 26};
            protocol_ = protocols[level % 3];
            std::string map = "rec" + std::to_string(level) + "_" + std::to_string(pick(0, 999));
            demo.maps.push_back(map);
            block(file, concat({server_data("Recorded " + std::to_string(level), protocol_, 0), map_config(map + ".bsp"),
                                config_string(pick(0, 20), "sky/" + text(10))}));
            for (int i = 0; i < frames; ++i) {
                int kind = pick(1, 1000);
                if (kind <= 4) {
                    // A stall: the same block over and over.
                    Bytes repeated = recorded_frame(true);
                    for (int j = pick(8, 30); j > 0; --j) block(file, repeated);
                } else if (kind <= 7) {
                    // A pause, held for a while.
                    block(file, concat({recorded_frame(false), layout("123456789012345678pause")}));
                    for (int j = pick(5, 25); j > 0; --j) block(file, recorded_frame(false));
                } else if (kind <= 12) {
                    file.le32(0);
                } else if (kind <= 15) {
                    block(file, concat({recorded_frame(false), stuff_text("cmd " + text(10) + "\n")}));
                } else if (kind <= 18) {
                    block(file, concat({recorded_frame(false), layout("client " + text(20))}));
                } else {
                    block(file, recorded_frame(false));
                }
            }
        }
        demo.file = file.bytes;
        return demo;
    }

    // Messages adding up to about `target` bytes, never beyond 1400.
    Bytes random_block(int target) {
        ByteBuilder b;
        while (static_cast<int>(b.size()) < target) {
            Bytes m = random_message();
            if (b.size() + m.size() > 1400) break;
            b.append(m);
        }
        return b.bytes;
    }

    // An entity delta of a random mask (any of its 32 bits, the continuation
    // bits as the mask needs them) with as many field bytes as it announces.
    Bytes random_entity(int number) {
        uint32_t mask = static_cast<uint32_t>(pick(0, 0x7FFFFFFF)) & ~0x00808080u & ~0x100u;
        if (number > 255) mask |= 0x100;
        if (mask & 0xFF000000u) mask |= 0x00800000u;
        if (mask & 0x00FF0000u) mask |= 0x00008000u;
        if (mask & 0x0000FF00u) mask |= 0x00000080u;
        size_t bytes = 0;
        const uint32_t one_byte[] = {0x800, 0x100000, 0x200000, 0x400000, 0x10, 0x400, 0x4, 0x8, 0x4000000, 0x20};
        for (uint32_t bit : one_byte) bytes += (mask & bit) ? 1 : 0;
        const uint32_t two_bytes[] = {0x20000, 0x1, 0x2, 0x200, 0x8000000};
        for (uint32_t bit : two_bytes) bytes += (mask & bit) ? 2 : 0;
        if (mask & 0x1000000) bytes += 6;
        const uint32_t pairs[3][2] = {{0x10000, 0x2000000}, {0x4000, 0x80000}, {0x1000, 0x40000}};
        for (const auto& pair : pairs) {
            bool s = mask & pair[0];
            bool l = mask & pair[1];
            bytes += (s && l) ? 4 : l ? 2 : s ? 1 : 0;
        }
        return entity(mask, number, noise(bytes));
    }

private:
    std::mt19937 rng_;
    bool rewritten_kinds_;
    int protocol_ = 26;
    int server_frame_ = 1000;

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    Bytes noise(size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(pick(0, 255));
        return b;
    }
    std::string text(int max_length) {
        std::string t;
        for (int i = pick(0, max_length); i > 0; --i) t += static_cast<char>(pick(32, 126));
        return t;
    }

    Bytes random_message() {
        switch (pick(0, 17)) {
            case 0: return ByteBuilder().u8(pick(1, 2)).append(noise(3)).bytes;
            case 1: return random_temp_entity();
            case 2: return layout(rewritten_kinds_ && chance(20) ? "client " + text(30) : "xv " + text(40));
            case 3: return ByteBuilder().u8(5).append(noise(512)).bytes;
            case 4: return Bytes{static_cast<uint8_t>(pick(6, 8))};
            case 5: return random_sound();
            case 6: return print(text(60));
            case 7: {
                const char* kinds[] = {"echo ", "cmd ", "precache ", "CMD "};
                return stuff_text(kinds[rewritten_kinds_ ? pick(0, 3) : 0] + text(20) + "\n");
            }
            case 8: return config_string(pick(0, 2000), "sound/" + text(30));
            case 9: return ByteBuilder().u8(14).append(random_entity(pick(0, 1023))).bytes;
            case 10: return center_print(text(40));
            case 11: {
                if (!rewritten_kinds_) return center_print(text(40));
                int size = pick(-1, 60);
                return download(size, pick(0, 100), size > 0 ? static_cast<size_t>(size) : 0);
            }
            case 12: return random_player_info();
            case 13:
            case 14: return random_packet_entities(pick(0, 1) ? 18 : 19);
            default: return random_frame_group();
        }
    }

    Bytes random_temp_entity() {
        int type;
        do type = pick(0, 55);
        while (type == 32);
        if (type == 40) {
            bool short_form = chance(50);
            return ByteBuilder().u8(3).u8(40).append(short_form ? Bytes{0xFF, 0xFF} : Bytes{0x01, 0x02})
                .append(noise(short_form ? 11 : 15)).bytes;
        }
        static const int payload[] = {7, 7, 7, 12, 7, 6, 6, 6, 6, 7, 9, 12, 7, 7, 7, 9, 14, 6, 6, 14, 6, 6, 6, 12, 20, 9,
                                      7, 12, 6, 9, 7, 12, -1, 16, 12, 6, 8, 13, 14, 14, 13, 12, 7, 7, 7, 6, 7, 6, 6, 6,
                                      8, 6, 6, 6, 6, 7};
        return ByteBuilder().u8(3).u8(type).append(noise(static_cast<size_t>(payload[type]))).bytes;
    }

    Bytes random_sound() {
        int flags = pick(0, 255);
        ByteBuilder b;
        b.u8(9).u8(flags).u8(pick(0, 255));
        if (flags & 0x01) b.u8(pick(0, 255));
        if (flags & 0x02) b.u8(pick(0, 255));
        if (flags & 0x10) b.u8(pick(0, 255));
        if (flags & 0x08) b.append(noise(2));
        if (flags & 0x04) b.append(noise(6));
        return b.bytes;
    }

    Bytes random_player_info() {
        int flags = pick(0, 0xFFFF);
        const int widths[16] = {1, 6, 6, 1, 1, 2, 6, 3, 6, 3, 4, 1, 1, 7, 1, 0};
        size_t bytes = 0;
        for (int i = 0; i < 16; ++i) bytes += (flags & (1 << i)) ? static_cast<size_t>(widths[i]) : 0;
        uint32_t stats = chance(30) ? 0 : static_cast<uint32_t>(pick(0, 0x7FFFFFFF)) & static_cast<uint32_t>(pick(0, 0x7FFFFFFF));
        std::vector<int> values;
        for (int i = 0; i < 32; ++i) {
            if (stats & (1u << i)) values.push_back(pick(0, 0xFFFF));
        }
        return player_info(flags, noise(bytes), stats, values);
    }

    Bytes random_packet_entities(int code) {
        std::vector<Bytes> entities;
        for (int i = pick(0, 5); i > 0; --i) entities.push_back(random_entity(pick(1, 1023)));
        return packet_entities(entities, code);
    }

    // One recorded frame: the frame, the player's state (its stats now and
    // then, stat 13 among them) and a few entities, sometimes a config
    // string before them or sounds and effects after. `fixed` keeps the
    // length the same from call to call, for stalls.
    Bytes recorded_frame(bool fixed) {
        ++server_frame_;
        ByteBuilder b;
        if (!fixed && chance(7)) b.append(config_string(pick(1312, 1400), "Player " + text(12)));
        b.append(frame(server_frame_, server_frame_ - 1, protocol_));
        uint32_t stats = 0;
        std::vector<int> values;
        if (!fixed && chance(20)) {
            stats = static_cast<uint32_t>(pick(1, 0xFFFF));
            for (int i = 0; i < 32; ++i) {
                if (stats & (1u << i)) values.push_back(i == 13 ? pick(0, 1) : pick(0, 0xFFFF));
            }
        }
        b.append(player_info(0x0002, noise(6), stats, values));
        std::vector<Bytes> entities;
        for (int i = fixed ? 3 : pick(0, 8); i > 0; --i) entities.push_back(entity(0x03, pick(1, 255), noise(4)));
        b.append(packet_entities(entities));
        if (!fixed && chance(20)) b.append(random_sound());
        if (!fixed && chance(10)) b.append(random_temp_entity());
        return b.bytes;
    }

    // A frame, usually with the player info and packet entities that follow
    // it in a recorded demo.
    Bytes random_frame_group() {
        ++server_frame_;
        Bytes f = frame(server_frame_, server_frame_ - 1, protocol_, noise(static_cast<size_t>(pick(0, 4))));
        if (chance(30)) return f;
        return concat({f, random_player_info(), random_packet_entities(18)});
    }
};

}  // namespace q2
