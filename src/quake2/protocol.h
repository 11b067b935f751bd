// The Quake 2 server message codes and the protocols whose layouts the
// rewrite and the listing know: the bottom of src/quake2, which every layer
// may include.
#pragma once

#include <cstdint>

// Server message codes, in protocol order.
enum ServerMessage : uint8_t {
    SVC_BAD = 0,
    SVC_MUZZLE_FLASH = 1,
    SVC_MUZZLE_FLASH2 = 2,
    SVC_TEMP_ENTITY = 3,
    SVC_LAYOUT = 4,
    SVC_INVENTORY = 5,
    SVC_NOP = 6,
    SVC_DISCONNECT = 7,
    SVC_RECONNECT = 8,
    SVC_SOUND = 9,
    SVC_PRINT = 10,
    SVC_STUFF_TEXT = 11,
    SVC_SERVER_DATA = 12,
    SVC_CONFIG_STRING = 13,
    SVC_SPAWN_BASELINE = 14,
    SVC_CENTER_PRINT = 15,
    SVC_DOWNLOAD = 16,
    SVC_PLAYER_INFO = 17,
    SVC_PACKET_ENTITIES = 18,
    SVC_DELTA_PACKET_ENTITIES = 19,
    SVC_FRAME = 20,
};

// The protocols whose messages these layouts describe.
constexpr int32_t OLDEST_PROTOCOL = 26;
constexpr int32_t NEWEST_PROTOCOL = 34;

// The game's limits and clock, as its client reads a demo by them.
constexpr int32_t UPDATE_BACKUP = 16;         // frames the client keeps to delta from
constexpr int32_t MAX_EDICTS = 1024;          // entity numbers from here on do not exist
constexpr int32_t MAX_CONFIG_STRINGS = 2080;
constexpr int32_t MAX_STATS = 32;
constexpr double SERVER_FRAMES_PER_SECOND = 10.0;

// Protocols whose messages have the same layouts: only a protocol 26
// frame differs from the later ones (it has no suppress count), so a block
// read with one protocol reads the same with any other of its kind.
inline bool same_layouts(int32_t a, int32_t b) {
    return (a == OLDEST_PROTOCOL) == (b == OLDEST_PROTOCOL);
}
