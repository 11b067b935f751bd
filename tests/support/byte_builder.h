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

// The banner that engines of the FitzQuake lineage print in its place.
inline Bytes fitzquake_print() {
    return ByteBuilder().u8(0x08).text("\x02\nFITZQUAKE 0.85 SERVER (26063 CRC)\n").bytes;
}

// Another engine's banner, without the 0x02.
inline Bytes server_print() {
    return ByteBuilder().u8(0x08).text("\nServer: some engine 1.2\n").bytes;
}

// A mod's own prints: text art and a welcome line.
inline Bytes mod_prints() {
    return ByteBuilder().u8(0x08).text("\n\x1d\x1e\x1e\x1f\n\n").u8(0x08).text("\x02\n   Welcome to the mod!\n").bytes;
}

// A stuff text, as a server may send before the server info.
inline Bytes stuff_text() {
    return ByteBuilder().u8(0x09).text("bf\n").bytes;
}

// The protocol-flags field that protocol 999 adds to the server info; the
// value is one a real recording carries.
constexpr int PROTOCOL_999_FLAGS = 0x82;

// The server-info message: code 11, protocol, for protocol 999 its flags,
// maxclients, game type, title, the model names ending with an empty name.
inline Bytes server_info(const std::string& title, const std::vector<std::string>& models,
                         int protocol = 15) {
    ByteBuilder b;
    b.u8(11).le32(protocol);
    if (protocol == 999) b.le32(PROTOCOL_999_FLAGS);
    b.u8(1).u8(0).text(title);
    for (const std::string& model : models) b.text(model);
    return b.u8(0).bytes;
}

// A level's first block: the messages `opening` (banner prints, stuff texts,
// no-ops), then the server info in `protocol`. id's engine opens with its
// version print.
inline Bytes level_start_messages(const std::string& title, const std::string& model,
                                  const Bytes& opening = version_print(), int protocol = 15) {
    return ByteBuilder().append(opening).append(server_info(title, {model, "progs/player.mdl"}, protocol)).bytes;
}

// A block of ordinary game messages (no-ops and a time message).
inline Bytes play_messages(int seed) {
    return ByteBuilder().u8(7).le32(seed * 1000).u8(1).u8(1).repeat(seed & 0xFF, 5).bytes;
}

// A whole level opened by `opening` (see level_start_messages) and
// `play_blocks` more blocks. Returns the level's start: the offset of its
// first block.
inline int64_t opened_level(ByteBuilder& out, const Bytes& opening, const std::string& title,
                            const std::string& model, int protocol, int play_blocks) {
    int64_t start = static_cast<int64_t>(out.size());
    block(out, level_start_messages(title, model, opening, protocol));
    for (int i = 0; i < play_blocks; ++i) block(out, play_messages(i + 1));
    return start;
}

// A whole level as id's engine records it: the version print opens it.
inline ByteBuilder& level(ByteBuilder& out, const std::string& title, const std::string& model,
                          int play_blocks) {
    opened_level(out, version_print(), title, model, 15, play_blocks);
    return out;
}

}  // namespace quake_fixture
