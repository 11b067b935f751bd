// dz archives for fixtures: the header, the entries' zlib streams and the
// directory, built with zlib and the byte-builder, with the faults hostile
// archives carry (a wrong CRC, a directory that lies, unknown types,
// entries that share their bytes). A demo entry's re-coded stream is built
// from the same pieces as the plain demo it stands for, so that a test
// holds the two side by side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "archive_builder.h"
#include "byte_builder.h"

namespace dz_fixture {

// Entry types as the directory gives them.
constexpr uint32_t NORMAL = 0;
constexpr uint32_t DEMO_V1 = 1;
constexpr uint32_t TEXT = 2;
constexpr uint32_t PAK = 3;
constexpr uint32_t FOLDER = 7;
constexpr uint32_t STORED = 8;
constexpr uint32_t DEMO = 5;

inline Bytes zlib_bytes(const Bytes& data, int level = Z_BEST_COMPRESSION) {
    // zlib's own defaults but for the level, as deflateInit takes them.
    return archive_fixture::deflate_bytes(data, MAX_WBITS, level, 8);
}

// The archive's CRC: CRC-32 without its final inversion.
inline uint32_t dz_crc(const Bytes& data) {
    return static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))) ^ 0xFFFFFFFFu;
}

// A message of a demo block, as it stands in the demo and as the re-coding
// carries it: most messages as they stand, the time as a step from the
// time before.
struct Piece {
    Bytes plain;
    bool time = false;
    uint32_t clock = 0;  // for a time message: the value in the demo
};
inline Piece kept(const Bytes& message) { return Piece{message}; }
inline Piece time_at(uint32_t clock) {
    return Piece{ByteBuilder().u8(7).le32(clock).bytes, true, clock};
}

// A demo of blocks of pieces, built both ways at once.
struct DemoPair {
    ByteBuilder plain;
    ByteBuilder recoded;
    uint32_t clock = 0;

    explicit DemoPair(const std::string& first_line = "-1\n") {
        plain.chars(first_line);
        recoded.chars(first_line);
    }
    DemoPair& block(const std::vector<Piece>& pieces) {
        ByteBuilder messages;
        recoded.u8(0);  // no view angle changed
        for (const Piece& piece : pieces) {
            messages.append(piece.plain);
            if (!piece.time) {
                recoded.append(piece.plain);
                continue;
            }
            uint32_t step = piece.clock - clock;
            clock = piece.clock;
            if (step <= 0xFFFF) {
                recoded.u8(7).le16(static_cast<int>(step));
            } else {
                recoded.u8(35).le32(step);
            }
        }
        recoded.u8(0);
        quake_fixture::block(plain, messages.bytes);
        return *this;
    }
    // The rest of the demo as it stands, as the encoder stores what it
    // cannot re-code.
    DemoPair& raw(const Bytes& bytes) {
        plain.append(bytes);
        recoded.u8(0xFF).le32(static_cast<int64_t>(bytes.size())).append(bytes);
        return *this;
    }
};

// A small demo of one level on e1m1, both ways.
inline DemoPair small_demo(const std::string& title = "First", const std::string& model = "maps/e1m1.bsp") {
    DemoPair demo;
    // The server info's sound list, empty, ends it.
    demo.block({kept(ByteBuilder().append(quake_fixture::level_start_messages(title, model)).u8(0).bytes)});
    for (int i = 1; i <= 3; ++i) {
        demo.block({time_at(static_cast<uint32_t>(i) * 0x100), kept(ByteBuilder().u8(1).u8(1).bytes)});
    }
    return demo;
}

struct DzFile {
    std::string name;
    Bytes data;                      // the entry's own bytes
    uint32_t type = NORMAL;
    Bytes recoded;                   // for a demo entry: the re-coded stream
    std::optional<uint32_t> crc;     // a wrong one, on purpose
    std::optional<int64_t> size;     // a wrong size, on purpose
    std::optional<int64_t> offset;   // a lying offset, on purpose
    int same_bytes_as = -1;          // points at an earlier entry's bytes
    uint16_t pak = 0;
    int level = Z_BEST_COMPRESSION;
};

inline DzFile plain_file(const std::string& name, const Bytes& data) {
    DzFile file;
    file.name = name;
    file.data = data;
    return file;
}

inline DzFile demo_file(const std::string& name, const DemoPair& demo) {
    DzFile file;
    file.name = name;
    file.data = demo.plain.bytes;
    file.recoded = demo.recoded.bytes;
    file.type = DEMO;
    return file;
}

// The archive: header, each entry's bytes, then the directory.
inline Bytes dz_archive(const std::vector<DzFile>& files, int version = 3, std::optional<int64_t> count = {}) {
    ByteBuilder out;
    out.chars("DZ").u8(version).u8(2).le32(0).le32(0);
    std::vector<int64_t> offsets;
    std::vector<int64_t> packed;
    for (const DzFile& file : files) {
        if (file.same_bytes_as >= 0) {
            offsets.push_back(offsets[static_cast<size_t>(file.same_bytes_as)]);
            packed.push_back(packed[static_cast<size_t>(file.same_bytes_as)]);
            continue;
        }
        Bytes bytes;
        if (file.type == STORED) {
            bytes = file.data;
        } else if (file.type != FOLDER && file.type != PAK) {
            bytes = zlib_bytes(file.type == DEMO ? file.recoded : file.data, file.level);
        }
        offsets.push_back(static_cast<int64_t>(out.size()));
        packed.push_back(static_cast<int64_t>(bytes.size()));
        out.append(bytes);
    }
    int64_t directory = static_cast<int64_t>(out.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const DzFile& file = files[i];
        int64_t recoded = file.type == DEMO ? static_cast<int64_t>(file.recoded.size())
                                            : static_cast<int64_t>(file.data.size());
        out.le32(file.offset.value_or(offsets[i])).le32(packed[i]);
        out.le32(file.size.value_or(static_cast<int64_t>(file.data.size())));
        out.le16(static_cast<int>(file.name.size() + 1)).le16(file.pak);
        out.le32(file.crc.value_or(dz_crc(file.data))).le32(file.type).le32(0x5E03433D).le32(recoded);
        out.text(file.name);
    }
    for (int i = 0; i < 4; ++i) out.bytes[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(directory >> (8 * i));
    int64_t entries = count.value_or(static_cast<int64_t>(files.size()));
    for (int i = 0; i < 4; ++i) out.bytes[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(entries >> (8 * i));
    return out.bytes;
}

}  // namespace dz_fixture
