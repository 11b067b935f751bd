// Delta-coded Quake 2 messages: a bit mask says which fields follow, and
// each field's width depends on the mask alone. The copiers read the masks
// only to know how many bytes to copy; they never interpret a value.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "quake2/block_io.h"
#include "quake2/delta_layouts.h"
#include "quake2/protocol.h"
#include "quake2/rewrite_state.h"

// Copies an entity delta's mask bytes and number; false when the block
// ended inside them.
bool copy_entity_header(RewriteState& st, uint32_t& mask, int32_t& number);

// Copies the fields that `mask` announces, in their order.
void copy_entity_fields(RewriteState& st, uint32_t mask);

// Where a packet-entities list ends: the bytes after the message's code, up
// to and including its end mark (an entity number of 0).
struct EntityListEnd {
    int32_t end;       // block position after the list; past the block's end when it was cut
    int32_t end_mark;  // position of the end mark's last byte; -1 when there was none
    bool cut;          // the block ended before the end mark
};

// Called for each entity number of MAX_EDICTS or more that a list holds.
using BadNumberCall = void (*)(void* context, int32_t number);

// Measures the entity list from `pos` in a block of `length` bytes.
EntityListEnd measure_entity_list(const uint8_t* bytes, int32_t length, int32_t pos, BadNumberCall on_bad_number,
                                  void* context);

// The end of the entity delta (header and fields) at `pos`.
int32_t entity_delta_end(const uint8_t* bytes, int32_t length, int32_t pos);

// The end of the player-info message whose code byte is at `code_pos`.
int32_t player_info_end(const uint8_t* bytes, int32_t length, int32_t code_pos);

// The stats of a player-info message: after the player state's fields
// comes a 32-bit mask, then a 16-bit value for each stat whose bit is set,
// in stat order.
struct PlayerStats {
    int32_t mask_pos;  // block position of the mask
    uint32_t mask;     // bytes past the block's end read as 0
    int32_t end;       // position after the message
};

// The player state's field bytes, from one table per byte of its flags.
struct PlayerStateByteWidths {
    uint8_t of_byte[2][256];
};
extern const PlayerStateByteWidths PLAYER_STATE_BYTE_WIDTHS;
constexpr int32_t PLAYER_STATE_MAX_FIELDS = 49;

// The number of bits set; std::popcount is a library call on processors
// that the build cannot assume have an instruction for it.
[[gnu::always_inline]] constexpr int32_t bits_set(uint32_t v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0Fu;
    return static_cast<int32_t>((v * 0x01010101u) >> 24);
}

// The stats of the player-info message whose code byte is at `code_pos`.
// Every frame has one, and the helpers read every frame: inline.
[[gnu::always_inline]] inline PlayerStats player_info_stats(const uint8_t* bytes, int32_t length, int32_t code_pos) {
    // Flags, the longest fields and the stats mask: when the block holds
    // them all, read straight.
    constexpr int32_t longest_before_values = 3 + PLAYER_STATE_MAX_FIELDS + 4;
    const PlayerStateByteWidths& widths = PLAYER_STATE_BYTE_WIDTHS;
    int32_t mask_pos;
    uint32_t mask;
    if (code_pos >= 0 && length - code_pos >= longest_before_values) {
        uint32_t flags = read_le16(bytes + code_pos + 1);
        mask_pos = code_pos + 3 + widths.of_byte[0][flags & 0xFF] + widths.of_byte[1][flags >> 8];
        mask = read_le32(bytes + mask_pos);
    } else {
        uint32_t flags = le_at(bytes, length, code_pos + 1, 2);
        mask_pos = code_pos + 3 + widths.of_byte[0][flags & 0xFF] + widths.of_byte[1][flags >> 8];
        mask = le_at(bytes, length, mask_pos, 4);
    }
    return {mask_pos, mask, mask_pos + 4 + 2 * bits_set(mask)};
}

// Position of the value of `stat` (0 to 31); -1 when the mask has no bit for it.
[[gnu::always_inline]] inline int32_t stat_value_pos(const PlayerStats& stats, int stat) {
    if (!(stats.mask & (1u << stat))) return -1;
    return stats.mask_pos + 4 + 2 * bits_set(stats.mask & ((1u << stat) - 1));
}

// Each copier starts with `read_pos` at the message's code byte and leaves
// `read_pos` and `write_pos` after the message and its copy.
void copy_spawn_baseline(RewriteState& st);
void copy_player_info(RewriteState& st);
void copy_packet_entities(RewriteState& st, uint8_t code);

// The measure of the packet-entities list whose code byte, `code`, is at
// `read_pos`: recalled from the helpers or measured here, its bad entity
// numbers printed. Notes where a packet-entities list (code 18) ends for
// slow motion. Copies nothing.
EntityListEnd take_packet_entities(RewriteState& st, uint8_t code);

// Reports the movement type of the player-info message at `read_pos`, when
// a report is asked for.
void report_player_info(RewriteState& st);
