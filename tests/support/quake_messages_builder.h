// Quake (.dem) server messages for fixtures, written field by field in the
// order the engines' servers write them, in any of the protocols: a
// Dialect states the coordinate and angle sizes it writes with, so that a
// test's expectations do not come from the code under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "byte_builder.h"

namespace qmsg {

// A protocol as the fixtures write it: the protocol and, for 999, its flags,
// with the sizes of a coordinate and an angle spelled out.
struct Dialect {
    const char* label;
    int protocol;
    uint32_t flags;
    int coord;
    int angle;
    bool extended() const { return protocol != 15; }
};

// A byte for fields whose value does not matter. It is no message code of
// any protocol, so a walk that takes it for the next message stops there.
constexpr int FILL = 0x2D;

inline ByteBuilder& fill(ByteBuilder& b, int count) {
    return b.repeat(FILL, static_cast<size_t>(count));
}

inline ByteBuilder& coords(ByteBuilder& b, const Dialect& d, int count) {
    return fill(b, count * d.coord);
}

inline ByteBuilder& angles(ByteBuilder& b, const Dialect& d, int count) {
    return fill(b, count * d.angle);
}

inline ByteBuilder& le_float(ByteBuilder& b, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return b.le32(bits);
}

inline Bytes concat(const std::vector<Bytes>& parts) {
    ByteBuilder b;
    for (const Bytes& part : parts) b.append(part);
    return b.bytes;
}

inline Bytes time(float value) {
    ByteBuilder b;
    b.u8(7);
    return le_float(b, value).bytes;
}

// A message of a code and one text: print 8, stuff text 9, centre print 26,
// finale 31, cutscene 34, sky box 37.
inline Bytes text_message(int code, const std::string& text) {
    return ByteBuilder().u8(code).text(text).bytes;
}

// A message of a code alone: no-op 1, disconnect 2, killed monster 27,
// found secret 28, intermission 30, sell screen 33, "bf" 40.
inline Bytes bare(int code) {
    return ByteBuilder().u8(code).bytes;
}

// A message of a code and `count` bytes whose value does not matter.
inline Bytes with_bytes(int code, int count) {
    ByteBuilder b;
    b.u8(code);
    return fill(b, count).bytes;
}

// The scoreboard's messages: a stat (11 total secrets, 12 total monsters,
// 13 secrets, 14 monsters killed), the view entity, a slot's name and frags.
inline Bytes update_stat(int stat, int32_t value) {
    return ByteBuilder().u8(3).u8(stat).le32(static_cast<uint32_t>(value)).bytes;
}

inline Bytes set_view(int entity) {
    return ByteBuilder().u8(5).le16(entity).bytes;
}

inline Bytes update_name(int slot, const std::string& name) {
    return ByteBuilder().u8(13).u8(slot).text(name).bytes;
}

inline Bytes update_frags(int slot, int frags) {
    return ByteBuilder().u8(14).u8(slot).le16(frags).bytes;
}

inline Bytes version(int protocol) {
    return ByteBuilder().u8(4).le32(protocol).bytes;
}

inline Bytes server_info(const Dialect& d, const std::string& title, const std::vector<std::string>& models,
                         const std::vector<std::string>& sounds, int max_clients = 1, int game_type = 0) {
    ByteBuilder b;
    b.u8(11).le32(d.protocol);
    if (d.protocol == 999) b.le32(d.flags);
    b.u8(max_clients).u8(game_type).text(title);
    for (const std::string& model : models) b.text(model);
    b.u8(0);
    for (const std::string& sound : sounds) b.text(sound);
    return b.u8(0).bytes;
}

// A level's usual server info in `d`.
inline Bytes level_info(const Dialect& d, const std::string& map = "e1m1") {
    return server_info(d, "A Level", {"maps/" + map + ".bsp", "progs/player.mdl"}, {"weapons/r_exp3.wav"});
}

inline Bytes set_angle(const Dialect& d) {
    ByteBuilder b;
    b.u8(10);
    return angles(b, d, 3).bytes;
}

// The sound flags: 1 volume, 2 attenuation, 8 large entity, 16 large sound.
inline Bytes sound(const Dialect& d, int flags) {
    ByteBuilder b;
    b.u8(6).u8(flags);
    if (flags & 1) fill(b, 1);
    if (flags & 2) fill(b, 1);
    fill(b, (flags & 8) ? 3 : 2);  // entity and channel
    fill(b, (flags & 16) ? 2 : 1);  // sound number
    return coords(b, d, 3).bytes;
}

// Client data with the flags `bits`; the extension bytes are written when
// bits 16-23 or 24-31 are set, as the servers do.
inline Bytes client_data(uint32_t bits) {
    if (bits & 0xFF000000u) bits |= 1u << 23;
    if (bits & 0x00FF0000u) bits |= 1u << 15;
    ByteBuilder b;
    b.u8(15).le16(static_cast<int>(bits & 0xFFFF));
    if (bits & (1u << 15)) b.u8(static_cast<int>((bits >> 16) & 0xFF));
    if (bits & (1u << 23)) b.u8(static_cast<int>((bits >> 24) & 0xFF));
    for (int bit : {0, 1, 2, 5, 3, 6, 4, 7}) {  // view height, ideal pitch, punch and velocity by axis
        if (bits & (1u << bit)) fill(b, 1);
    }
    fill(b, 4);  // items
    for (int bit : {12, 13, 14}) {  // weapon frame, armour, weapon
        if (bits & (1u << bit)) fill(b, 1);
    }
    fill(b, 2 + 1 + 4 + 1);  // health, ammunition, shells to cells, active weapon
    for (int bit : {16, 17, 18, 19, 20, 21, 22, 24, 25}) {  // high bytes, weapon alpha
        if (bits & (1u << bit)) fill(b, 1);
    }
    return b.bytes;
}

inline Bytes particle(const Dialect& d) {
    ByteBuilder b;
    b.u8(18);
    coords(b, d, 3);
    return fill(b, 3 + 1 + 1).bytes;  // direction, count, colour
}

inline Bytes damage(const Dialect& d) {
    ByteBuilder b;
    b.u8(19);
    fill(b, 2);
    return coords(b, d, 3).bytes;
}

// Origin and angle by axis, as baselines and static entities carry them.
inline ByteBuilder& placement(ByteBuilder& b, const Dialect& d) {
    for (int axis = 0; axis < 3; ++axis) {
        coords(b, d, 1);
        angles(b, d, 1);
    }
    return b;
}

inline Bytes spawn_static(const Dialect& d) {
    ByteBuilder b;
    b.u8(20);
    fill(b, 4);  // model, frame, colour map, skin
    return placement(b, d).bytes;
}

inline Bytes spawn_baseline(const Dialect& d) {
    ByteBuilder b;
    b.u8(22).le16(1);
    fill(b, 4);
    return placement(b, d).bytes;
}

// Baseline flags: 1 large model, 2 large frame, 4 alpha.
inline ByteBuilder& flagged_baseline(ByteBuilder& b, const Dialect& d, int flags) {
    b.u8(flags);
    fill(b, (flags & 1) ? 2 : 1);
    fill(b, (flags & 2) ? 2 : 1);
    fill(b, 2);  // colour map, skin
    placement(b, d);
    if (flags & 4) fill(b, 1);
    return b;
}

inline Bytes spawn_baseline2(const Dialect& d, int flags) {
    ByteBuilder b;
    b.u8(42).le16(1);
    return flagged_baseline(b, d, flags).bytes;
}

inline Bytes spawn_static2(const Dialect& d, int flags) {
    ByteBuilder b;
    b.u8(43);
    return flagged_baseline(b, d, flags).bytes;
}

inline Bytes spawn_static_sound(const Dialect& d) {
    ByteBuilder b;
    b.u8(29);
    coords(b, d, 3);
    return fill(b, 3).bytes;  // sound, volume, attenuation
}

inline Bytes spawn_static_sound2(const Dialect& d) {
    ByteBuilder b;
    b.u8(44);
    coords(b, d, 3);
    return fill(b, 2 + 1 + 1).bytes;
}

inline Bytes fog() {
    return ByteBuilder().u8(41).u8(10).u8(20).u8(30).u8(40).le16(100).bytes;
}

// A temp entity: beams (5, 6, 9, 13) carry an entity and two points, type 12
// a point and two colour bytes, the others a point.
inline Bytes temp_entity(const Dialect& d, int type) {
    ByteBuilder b;
    b.u8(23).u8(type);
    if (type == 5 || type == 6 || type == 9 || type == 13) {
        fill(b, 2);
        return coords(b, d, 6).bytes;
    }
    coords(b, d, 3);
    if (type == 12) fill(b, 2);
    return b.bytes;
}

// An entity update with the flags `bits` (bit 7, the update's mark, is
// added). The flag bytes are written as the servers do: U_MOREBITS when
// bits 8-15 are set, and in the protocols after 15, U_EXTEND1 and U_EXTEND2
// for bits 16-23 and 24-31. In protocol 15, bit 15 is the Nehahra
// transparency: `nehahra_first` is its first float, and a third float
// follows when it is 2.
inline Bytes entity_update(const Dialect& d, uint32_t bits, float nehahra_first = 1.0f) {
    if (d.extended()) {
        if (bits & 0xFF000000u) bits |= 1u << 23;
        if (bits & 0x00FF0000u) bits |= 1u << 15;
    }
    if (bits & 0xFF00u) bits |= 1u << 0;
    ByteBuilder b;
    b.u8(0x80 | static_cast<int>(bits & 0x7F));
    if (bits & 1) b.u8(static_cast<int>((bits >> 8) & 0xFF));
    if (d.extended() && (bits & (1u << 15))) b.u8(static_cast<int>((bits >> 16) & 0xFF));
    if (d.extended() && (bits & (1u << 23))) b.u8(static_cast<int>((bits >> 24) & 0xFF));
    fill(b, (bits & (1u << 14)) ? 2 : 1);  // entity number
    for (int bit : {10, 6, 11, 12, 13}) {   // model, frame, colour map, skin, effects
        if (bits & (1u << bit)) fill(b, 1);
    }
    const int origin[3] = {1, 2, 3};
    const int angle[3] = {8, 4, 9};
    for (int axis = 0; axis < 3; ++axis) {
        if (bits & (1u << origin[axis])) coords(b, d, 1);
        if (bits & (1u << angle[axis])) angles(b, d, 1);
    }
    if (d.extended()) {
        for (int bit : {16, 20, 17, 18, 19}) {  // alpha, scale, frame and model high bytes, lerp time
            if (bits & (1u << bit)) fill(b, 1);
        }
    } else if (bits & (1u << 15)) {
        le_float(b, nehahra_first);
        le_float(b, 0.5f);  // alpha
        if (nehahra_first == 2.0f) le_float(b, 1.0f);  // full bright
    }
    return b.bytes;
}

}  // namespace qmsg
