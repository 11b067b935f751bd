// Writes a large demo for the benchmark, block by block, so that its own
// memory stays small whatever the size asked for:
//
//   make_bench_input dem <path> <bytes> <levels> [one-map|long-titles]
//   make_bench_input dm2 <path> <bytes> <levels> [one-map]
//
//   make_bench_input real-dm2 <path> <bytes> <levels> <source.dm2> [damaged<seed>]
//   make_bench_input real-dem <path> <bytes> <source.dem> [levels]
//
// one-map puts every level on the same map (the naming cost of many levels
// of one map); long-titles gives each Quake level a 65000-byte title (the
// memory of the report the split gathers).
//
// The demos look like long recordings: Quake levels of many short blocks
// (a time message and entity updates of 30 to 400 bytes, with prints now and
// then), opened alternately by id's version print and by a FitzQuake banner;
// Quake 2 levels of frames with player info and packet entities of 200 to
// 1400 bytes, the length varying from block to block so that no run of
// equal lengths looks like a stall. The bytes come from a fixed seed: every
// run writes the same file.
//
// The real-* forms are made of a recorded demo's own blocks, so that the
// block sizes and messages are those of play: real-dm2 writes each level as
// the source's first block (its server data) followed by the source's other
// blocks over and over, ending with the length -1; real-dem writes the
// source's header line once, then its whole block chain over and over, one
// level a copy. With damaged<seed>, one message byte of every fifth frame
// block is changed (never a length; which one follows from the seed), for
// checking that two builds read damage alike.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "byte_builder.h"
#include "quake2_builder.h"

namespace {

// A small fixed-seed generator (xorshift64).
struct Random {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
    int between(int low, int high) { return low + static_cast<int>(next() % static_cast<uint32_t>(high - low + 1)); }
};

struct Output {
    FILE* file = nullptr;
    int64_t written = 0;
    bool ok = true;
};

void put(Output& out, const ByteBuilder& bytes) {
    if (std::fwrite(bytes.bytes.data(), 1, bytes.size(), out.file) != bytes.size()) out.ok = false;
    out.written += static_cast<int64_t>(bytes.size());
}

bool all_on_one_map = false;
bool long_titles = false;

std::string map_of_level(int level) {
    if (all_on_one_map) return "bench";
    char name[16];
    std::snprintf(name, sizeof name, "bench%02d", level + 1);
    return name;
}

// Quake: the messages of one game block. A time message comes first, as in
// every block the server sends; the rest stands for entity updates, whose
// bytes are as good as random, with a print every so often.
Bytes quake_play_messages(Random& random, int block_number) {
    ByteBuilder b;
    b.u8(7).le32(block_number * 1000);
    if (block_number % 97 == 0) b.u8(8).text("You got the shells\n");
    int length = random.between(30, 400);
    while (b.size() < static_cast<size_t>(length)) b.u8(static_cast<int>(random.next() & 0xFF));
    return b.bytes;
}

bool write_quake_demo(Output& out, int64_t size, int levels, Random& random) {
    ByteBuilder header;
    header.chars("-1\n");
    put(out, header);
    int64_t level_size = size / levels;
    int block_number = 0;
    for (int level = 0; level < levels; ++level) {
        std::string model = "maps/" + map_of_level(level) + ".bsp";
        std::string title = long_titles ? std::string(65000, static_cast<char>('a' + level % 26)) : "Bench level";
        ByteBuilder first;
        if (level % 2 == 0) {
            quake_fixture::block(first, quake_fixture::level_start_messages(title, model));
        } else {
            quake_fixture::block(first, quake_fixture::level_start_messages(
                                            title, model, quake_fixture::fitzquake_print(), 666));
        }
        put(out, first);
        int64_t level_end = level_size * (level + 1);
        while (out.written < level_end) {
            ByteBuilder block;
            quake_fixture::block(block, quake_play_messages(random, ++block_number));
            put(out, block);
        }
    }
    return out.ok;
}

// Quake 2: a level's first blocks, as a client records them: server data,
// config strings and a baseline for each entity.
void write_quake2_level_start(Output& out, int level) {
    ByteBuilder block;
    q2::block(block, q2::concat({q2::server_data("Bench level " + std::to_string(level + 1)),
                                 q2::map_config(map_of_level(level) + ".bsp"),
                                 q2::config_string(34, "*1"), q2::config_string(35, "*2")}));
    ByteBuilder messages;
    for (int number = 1; number <= 60; ++number) {
        messages.u8(14).append(q2::entity(0x0800 | 0x80 | 0x03, number, ByteBuilder().u8(number).le16(number * 8).le16(-number).bytes));
    }
    messages.append(q2::stuff_text("precache 1234\n"));
    q2::block(block, messages.bytes);
    put(out, block);
}

// Entity deltas as the game sends them for moving things: origin and angle
// changes, an animation frame now and then, a sound on some.
Bytes quake2_entity(Random& random, int number) {
    uint32_t mask = 0x01 | 0x02 | 0x04;  // two origin coordinates and an angle
    ByteBuilder fields;
    fields.le16(random.between(0, 65535)).le16(random.between(0, 65535)).u8(random.between(0, 255));
    uint32_t more = random.next();
    if (more & 1) {
        mask |= 0x10;  // 8-bit animation frame
        fields.u8(random.between(0, 255));
    }
    if (more & 2) {
        mask |= 0x80 | 0x0200 | 0x0400;  // more bits: third coordinate, first angle
        fields.le16(random.between(0, 65535)).u8(random.between(0, 255));
    }
    if ((more & 12) == 12) {
        mask |= 0x80 | 0x8000 | 0x04000000 | 0x800000;  // a sound
        fields.u8(random.between(1, 255));
    }
    if (number > 255) mask |= 0x80 | 0x0100;
    // The field bytes follow in mask order; the generator only needs their
    // count to be right, which the order of appending above keeps.
    return q2::entity(mask, number, fields.bytes);
}

Bytes quake2_frame_block(Random& random, int server_frame) {
    int target = random.between(200, 1400);
    ByteBuilder b;
    b.append(q2::frame(server_frame, server_frame - 1, 34, ByteBuilder().repeat(0xFF, 4).bytes));
    // Origin and view angles change every frame, the weapon now and then;
    // six stats, the timer's stat 13 among them.
    ByteBuilder fields;
    fields.le16(random.between(0, 65535)).le16(random.between(0, 65535)).le16(100);  // origin
    fields.le16(random.between(0, 65535)).le16(random.between(0, 65535)).le16(0);    // view angles
    fields.u8(random.between(1, 9));                                                 // weapon
    b.append(q2::player_info(0x0002 | 0x0100 | 0x1000, fields.bytes, 0x0000201F,
                             {100, 1, 50, 7, 25, server_frame / 10}));
    // A muzzle flash, a temp entity and a sound now and then.
    if (server_frame % 7 == 0) b.append(ByteBuilder().u8(1).le16(random.between(1, 60)).u8(random.between(0, 20)).bytes);
    if (server_frame % 11 == 0) b.append(q2::temp_entity(random.between(0, 2), 7));
    if (server_frame % 13 == 0) {
        // Flags: volume and entity; then the sound index, the volume, the
        // entity and channel.
        b.append(ByteBuilder().u8(9).u8(0x08 | 0x01).u8(random.between(1, 200)).u8(200).le16(random.between(1, 60) << 3).bytes);
    }
    std::vector<Bytes> entities;
    size_t room = static_cast<size_t>(target) - b.size();
    size_t used = 3;  // code and end mark
    for (int number = 1; used < room && number < 1000; ++number) {
        Bytes e = quake2_entity(random, number);
        if (used + e.size() > room) break;
        used += e.size();
        entities.push_back(e);
    }
    b.append(q2::packet_entities(entities));
    return b.bytes;
}

bool write_quake2_demo(Output& out, int64_t size, int levels, Random& random) {
    int64_t level_size = size / levels;
    int server_frame = 100;
    for (int level = 0; level < levels; ++level) {
        write_quake2_level_start(out, level);
        int64_t level_end = level_size * (level + 1);
        while (out.written < level_end) {
            ByteBuilder block;
            q2::block(block, quake2_frame_block(random, ++server_frame));
            put(out, block);
        }
    }
    return out.ok;
}

// The whole of a file, or an empty vector when it cannot be read.
Bytes read_whole_file(const char* path) {
    Bytes bytes;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return bytes;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
    return bytes;
}

int32_t le32_at(const Bytes& bytes, size_t pos) {
    return static_cast<int32_t>(static_cast<uint32_t>(bytes[pos]) | static_cast<uint32_t>(bytes[pos + 1]) << 8 |
                                static_cast<uint32_t>(bytes[pos + 2]) << 16 | static_cast<uint32_t>(bytes[pos + 3]) << 24);
}

void put_range(Output& out, const Bytes& bytes, size_t start, size_t end) {
    if (end <= start) return;
    if (std::fwrite(bytes.data() + start, 1, end - start, out.file) != end - start) out.ok = false;
    out.written += static_cast<int64_t>(end - start);
}

bool write_real_quake2_demo(Output& out, int64_t size, int levels, const Bytes& source, bool damaged, uint32_t seed) {
    // The source's block chain: the first block, then the rest up to the -1.
    size_t first_end = 0, frames_end = 0;
    for (size_t pos = 0; pos + 4 <= source.size();) {
        int32_t length = le32_at(source, pos);
        if (length < 0 || pos + 4 + static_cast<size_t>(length) > source.size()) break;
        pos += 4 + static_cast<size_t>(length);
        if (first_end == 0) first_end = pos;
        frames_end = pos;
    }
    if (first_end == 0 || frames_end == first_end) {
        std::printf("the source holds no frames after its first block\n");
        return false;
    }
    int64_t level_size = size / levels;
    for (int level = 0; level < levels; ++level) {
        put_range(out, source, 0, first_end);
        int64_t level_end = level_size * (level + 1);
        size_t pos = first_end;
        uint32_t count = 0;
        while (out.written < level_end && out.ok) {
            size_t end = pos + 4 + static_cast<size_t>(le32_at(source, pos));
            size_t length = end - pos - 4;
            if (damaged && ++count % 5 == 0 && length > 0) {
                Bytes block(source.begin() + static_cast<std::ptrdiff_t>(pos), source.begin() + static_cast<std::ptrdiff_t>(end));
                block[4 + (count * 37 + seed * 11) % length] ^= static_cast<uint8_t>(1 + (count + seed) % 255);
                put_range(out, block, 0, block.size());
            } else {
                put_range(out, source, pos, end);
            }
            pos = end == frames_end ? first_end : end;
        }
    }
    Bytes end_mark = {0xFF, 0xFF, 0xFF, 0xFF};
    put_range(out, end_mark, 0, 4);
    return out.ok;
}

// With `levels` above 0, the chain's first block (which holds the level's
// server info) begins each of that many levels, and the rest of the chain
// repeats within them; with 0 the whole chain repeats, a level each time.
bool write_real_quake_demo(Output& out, int64_t size, const Bytes& source, int levels) {
    // The header line (the CD track), then blocks of 16-byte headers.
    size_t chain = 0;
    while (chain < source.size() && source[chain] != '\n') ++chain;
    ++chain;
    size_t chain_end = chain;
    for (size_t pos = chain; pos + 16 <= source.size();) {
        int32_t length = le32_at(source, pos);
        if (length < 0 || pos + 16 + static_cast<size_t>(length) > source.size()) break;
        pos += 16 + static_cast<size_t>(length);
        chain_end = pos;
    }
    if (chain >= source.size() || chain_end == chain) {
        std::printf("the source holds no blocks\n");
        return false;
    }
    put_range(out, source, 0, chain);
    if (levels <= 0) {
        while (out.written < size && out.ok) put_range(out, source, chain, chain_end);
        return out.ok;
    }
    size_t first_end = chain + 16 + static_cast<size_t>(le32_at(source, chain));
    for (int level = 1; level <= levels && out.ok; ++level) {
        put_range(out, source, chain, first_end);
        int64_t level_end = size / levels * level;
        while (out.written < level_end && out.ok) put_range(out, source, first_end, chain_end);
    }
    return out.ok;
}

// Opens `path`, has `write` fill it, and closes it; the exit status.
template <typename Write>
int write_demo_file(const char* path, Write write) {
    Output out;
    out.file = std::fopen(path, "wb");
    if (out.file == nullptr) {
        std::printf("cannot write %s\n", path);
        return 1;
    }
    bool ok = write(out);
    if (std::fclose(out.file) != 0) ok = false;
    if (!ok) std::printf("cannot write %s\n", path);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "real-dm2") == 0 || std::strcmp(argv[1], "real-dem") == 0)) {
        bool dm2 = std::strcmp(argv[1], "real-dm2") == 0;
        bool damaged = dm2 && argc == 7 && std::strncmp(argv[6], "damaged", 7) == 0;
        uint32_t seed = damaged ? static_cast<uint32_t>(std::strtoul(argv[6] + 7, nullptr, 10)) : 0;
        if (dm2 ? argc != (damaged ? 7 : 6) : (argc != 5 && argc != 6)) {
            std::printf("usage: make_bench_input real-dm2 <path> <bytes> <levels> <source.dm2> [damaged<seed>]\n"
                        "       make_bench_input real-dem <path> <bytes> <source.dem> [levels]\n");
            return 1;
        }
        int64_t size = std::strtoll(argv[3], nullptr, 10);
        int levels = dm2 ? std::atoi(argv[4]) : (argc == 6 ? std::atoi(argv[5]) : 1);
        Bytes source = read_whole_file(argv[dm2 ? 5 : 4]);
        if (size <= 0 || levels <= 0 || source.empty()) {
            std::printf("the size and the level count must be positive and the source readable\n");
            return 1;
        }
        return write_demo_file(argv[2], [&](Output& out) {
            return dm2 ? write_real_quake2_demo(out, size, levels, source, damaged, seed)
                       : write_real_quake_demo(out, size, source, argc == 6 ? levels : 0);
        });
    }
    if ((argc != 5 && argc != 6) || (std::strcmp(argv[1], "dem") != 0 && std::strcmp(argv[1], "dm2") != 0)) {
        std::printf("usage: make_bench_input dem|dm2 <path> <bytes> <levels> [one-map|long-titles]\n");
        return 1;
    }
    if (argc == 6) {
        all_on_one_map = std::strcmp(argv[5], "one-map") == 0;
        long_titles = std::strcmp(argv[5], "long-titles") == 0;
        if (!all_on_one_map && !long_titles) {
            std::printf("unknown variant %s\n", argv[5]);
            return 1;
        }
    }
    int64_t size = std::strtoll(argv[3], nullptr, 10);
    int levels = std::atoi(argv[4]);
    if (size <= 0 || levels <= 0) {
        std::printf("the size and the level count must be positive\n");
        return 1;
    }
    bool dem = std::strcmp(argv[1], "dem") == 0;
    return write_demo_file(argv[2], [&](Output& out) {
        Random random;
        return dem ? write_quake_demo(out, size, levels, random) : write_quake2_demo(out, size, levels, random);
    });
}
