// Quake 2 (.dm2) fixture pieces: server messages and blocks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "byte_builder.h"

namespace q2 {

// `player_number` is the recording client's number (-1: a server's own
// recording).
inline Bytes server_data(const std::string& level_name, int protocol = 34, int attract = 0,
                         const std::string& game_dir = "baseq2", int player_number = 0) {
    return ByteBuilder()
        .u8(12)
        .le32(protocol)
        .le32(0x1234)
        .u8(attract)
        .text(game_dir)
        .le16(player_number)
        .text(level_name)
        .bytes;
}

// Client n's config string: "name\\model/skin", or "" when it is gone.
inline Bytes player_config(int client, const std::string& text) {
    return ByteBuilder().u8(13).le16(1312 + client).text(text).bytes;
}

inline Bytes config_string(int index, const std::string& text) {
    return ByteBuilder().u8(13).le16(index).text(text).bytes;
}

// The map's config string (index 33 in the game, though any index counts).
inline Bytes map_config(const std::string& map) {
    return config_string(33, "maps/" + map);
}

inline Bytes frame(int server_frame, int delta_frame, int protocol = 34, const Bytes& area_bits = {}) {
    ByteBuilder b;
    b.u8(20).le32(server_frame).le32(delta_frame);
    if (protocol != 26) b.u8(0);
    return b.u8(static_cast<int>(area_bits.size())).append(area_bits).bytes;
}

// A player-info message with the flag word, the field bytes the flags call
// for, the stats mask and a value for each stat.
inline Bytes player_info(int flags, const Bytes& fields, uint32_t stats_mask,
                         const std::vector<int>& stat_values = {}) {
    ByteBuilder b;
    b.u8(17).le16(flags).append(fields).le32(stats_mask);
    for (int value : stat_values) b.le16(value);
    return b.bytes;
}

// An entity delta: mask bytes (as many as the continuation bits ask for),
// the number, then the field bytes given.
inline Bytes entity(uint32_t mask, int number, const Bytes& fields = {}) {
    ByteBuilder b;
    b.u8(mask & 0xFF);
    if (mask & 0x80) b.u8((mask >> 8) & 0xFF);
    if (mask & 0x8000) b.u8((mask >> 16) & 0xFF);
    if (mask & 0x800000) b.u8((mask >> 24) & 0xFF);
    if (mask & 0x100) {
        b.le16(number);
    } else {
        b.u8(number);
    }
    return b.append(fields).bytes;
}

// A packet-entities message (code 18 or 19) with its end mark.
inline Bytes packet_entities(const std::vector<Bytes>& entities, int code = 18) {
    ByteBuilder b;
    b.u8(code);
    for (const Bytes& e : entities) b.append(e);
    return b.u8(0).u8(0).bytes;
}

inline Bytes layout(const std::string& text) { return ByteBuilder().u8(4).text(text).bytes; }
inline Bytes stuff_text(const std::string& text) { return ByteBuilder().u8(11).text(text).bytes; }
inline Bytes print(const std::string& text) { return ByteBuilder().u8(10).u8(2).text(text).bytes; }
inline Bytes center_print(const std::string& text) { return ByteBuilder().u8(15).text(text).bytes; }
inline Bytes nop() { return {6}; }

inline Bytes temp_entity(int type, size_t payload) {
    return ByteBuilder().u8(3).u8(type).repeat(0x11, payload).bytes;
}

inline Bytes download(int size, int percent, size_t data_bytes) {
    return ByteBuilder().u8(16).le16(size).u8(percent).repeat(0x44, data_bytes).bytes;
}

inline Bytes concat(const std::vector<Bytes>& parts) {
    ByteBuilder b;
    for (const Bytes& part : parts) b.append(part);
    return b.bytes;
}

// A block: the length field, then the messages.
inline ByteBuilder& block(ByteBuilder& out, const Bytes& messages) {
    out.le32(static_cast<int64_t>(messages.size()));
    return out.append(messages);
}

inline Bytes block_bytes(const Bytes& messages) {
    ByteBuilder b;
    return block(b, messages).bytes;
}

// A .dm2 file of these blocks' messages, one block each.
inline Bytes blocks(const std::vector<Bytes>& messages_of_each) {
    ByteBuilder out;
    for (const Bytes& m : messages_of_each) block(out, m);
    return out.bytes;
}

// A typical game frame: frame, player info, packet entities.
inline Bytes game_frame(int server_frame, int entity_number = 1) {
    return concat({frame(server_frame, server_frame - 1),
                   player_info(0x0002, ByteBuilder().repeat(0, 6).bytes, 0),
                   packet_entities({entity(0x01, entity_number, ByteBuilder().le16(server_frame).bytes)})});
}

// Splits a .dm2 file into its blocks' message bytes. `clean` is false when a
// length field does not match the bytes that follow, or is 0 or less, or a
// block exceeds the game's 1400 bytes.
struct BlockChain {
    std::vector<Bytes> blocks;
    bool clean = true;
};

inline BlockChain split_blocks(const Bytes& file, int max_block = 1400) {
    BlockChain chain;
    size_t pos = 0;
    while (pos < file.size()) {
        if (file.size() - pos < 4) {
            chain.clean = false;
            break;
        }
        int32_t length = static_cast<int32_t>(file[pos] | (file[pos + 1] << 8) | (file[pos + 2] << 16) |
                                              (static_cast<uint32_t>(file[pos + 3]) << 24));
        pos += 4;
        if (length <= 0 || length > max_block || static_cast<size_t>(length) > file.size() - pos) {
            chain.clean = false;
            break;
        }
        chain.blocks.emplace_back(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos) + length);
        pos += static_cast<size_t>(length);
    }
    return chain;
}

}  // namespace q2
