// A small byte-builder for demo fixtures: append fields, messages and blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct ByteBuilder {
    Bytes bytes;

    ByteBuilder& u8(int value) {
        bytes.push_back(static_cast<uint8_t>(value));
        return *this;
    }
    ByteBuilder& le16(int value) {
        u8(value & 0xFF);
        return u8((value >> 8) & 0xFF);
    }
    ByteBuilder& le32(int64_t value) {
        for (int i = 0; i < 4; ++i) u8(static_cast<int>((value >> (8 * i)) & 0xFF));
        return *this;
    }
    // The characters of `text` without a terminating zero.
    ByteBuilder& chars(const std::string& text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // A zero-terminated text, as the demo messages carry them.
    ByteBuilder& text(const std::string& value) {
        chars(value);
        return u8(0);
    }
    ByteBuilder& append(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    ByteBuilder& repeat(int value, size_t count) {
        bytes.insert(bytes.end(), count, static_cast<uint8_t>(value));
        return *this;
    }
    size_t size() const { return bytes.size(); }
};

// Quake (.dem) pieces.
namespace quake_fixture {

// A block: length, three view angles (zeros here), then the messages.
inline ByteBuilder& block(ByteBuilder& out, const Bytes& messages) {
    out.le32(static_cast<int64_t>(messages.size())).repeat(0, 12);
    return out.append(messages);
}

// The version print that opens a level in a demo of id's engine.
inline Bytes version_print(const std::string& word = "VERSION") {
    return ByteBuilder().u8(0x08).chars("\x02\n").chars(word).text(" 1.09 SERVER (12345 CRC)").bytes;
}

// The server-info message: code 11, protocol, maxclients, game type, title,
// the model names ending with an empty name.
inline Bytes server_info(const std::string& title, const std::vector<std::string>& models,
                         int protocol = 15) {
    ByteBuilder b;
    b.u8(11).le32(protocol).u8(1).u8(0).text(title);
    for (const std::string& model : models) b.text(model);
    return b.u8(0).bytes;
}

// A level's first block: the version print and the server info.
inline Bytes level_start_messages(const std::string& title, const std::string& model) {
    return ByteBuilder().append(version_print()).append(server_info(title, {model, "progs/player.mdl"})).bytes;
}

// A block of ordinary game messages (no-ops and a time message).
inline Bytes play_messages(int seed) {
    return ByteBuilder().u8(7).le32(seed * 1000).u8(1).u8(1).repeat(seed & 0xFF, 5).bytes;
}

// A whole level: its first block and `play_blocks` more.
inline ByteBuilder& level(ByteBuilder& out, const std::string& title, const std::string& model,
                          int play_blocks) {
    block(out, level_start_messages(title, model));
    for (int i = 0; i < play_blocks; ++i) block(out, play_messages(i + 1));
    return out;
}

}  // namespace quake_fixture
