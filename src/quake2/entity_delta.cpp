#include "quake2/entity_delta.h"

#include <cstdio>

#include "quake2/block_io.h"
#include "quake2/rules.h"

namespace {

constexpr uint8_t PACKET_ENTITIES_CODE = 18;

// A field that one bit announces.
struct FieldWidth {
    uint32_t bit;
    int32_t bytes;
};

// A field whose width two bits select: the short bit alone 1 byte, the
// long bit alone 2 bytes, both 4 bytes.
struct PairedField {
    uint32_t short_bit;
    uint32_t long_bit;
};

// The entity fields in the order they follow the header; the three paired
// fields (skin, effects, render effects) sit between the frame and the
// origin.
constexpr FieldWidth ENTITY_FIELDS_BEFORE_PAIRS[] = {
    {U_MODEL, 1}, {U_MODEL2, 1}, {U_MODEL3, 1}, {U_MODEL4, 1}, {U_FRAME8, 1}, {U_FRAME16, 2},
};
constexpr PairedField ENTITY_PAIRED_FIELDS[] = {
    {U_SKIN8, U_SKIN16},
    {U_EFFECTS8, U_EFFECTS16},
    {U_RENDERFX8, U_RENDERFX16},
};
constexpr FieldWidth ENTITY_FIELDS_AFTER_PAIRS[] = {
    {U_ORIGIN1, 2}, {U_ORIGIN2, 2}, {U_ORIGIN3, 2}, {U_ANGLE1, 1}, {U_ANGLE2, 1},
    {U_ANGLE3, 1},  {U_OLDORIGIN, 6}, {U_SOUND, 1}, {U_EVENT, 1},  {U_SOLID, 2},
};

// The player-state fields in the order they follow the flag word: note the
// gun fields before the blend.
constexpr FieldWidth PLAYER_STATE_FIELDS[] = {
    {PS_M_TYPE, 1},     {PS_M_ORIGIN, 6},        {PS_M_VELOCITY, 6}, {PS_M_TIME, 1},
    {PS_M_FLAGS, 1},    {PS_M_GRAVITY, 2},       {PS_M_DELTA_ANGLES, 6}, {PS_VIEWOFFSET, 3},
    {PS_VIEWANGLES, 6}, {PS_KICKANGLES, 3},      {PS_WEAPONINDEX, 1}, {PS_WEAPONFRAME, 7},
    {PS_BLEND, 4},      {PS_FOV, 1},             {PS_RDFLAGS, 1},
};

template <size_t N>
void copy_fields(RewriteState& st, uint32_t mask, const FieldWidth (&fields)[N]) {
    for (const FieldWidth& field : fields) {
        if (mask & field.bit) copy_bytes(st, field.bytes);
    }
}

// Copies `count` bytes and returns them as a little-endian value; bytes
// past the end of the block count as 0.
uint32_t copy_value(RewriteState& st, int32_t count, bool& complete) {
    uint32_t value = peek_le(st, st.read_pos, count);
    if (copy_bytes(st, count) != count) complete = false;
    return value;
}

}  // namespace

bool copy_entity_header(RewriteState& st, uint32_t& mask, int32_t& number) {
    bool complete = true;
    mask = copy_value(st, 1, complete);
    if (mask & U_MOREBITS1) mask |= copy_value(st, 1, complete) << 8;
    if (mask & U_MOREBITS2) mask |= copy_value(st, 1, complete) << 16;
    if (mask & U_MOREBITS3) mask |= copy_value(st, 1, complete) << 24;
    if (mask & U_NUMBER16) {
        number = static_cast<int16_t>(copy_value(st, 2, complete));
    } else {
        number = static_cast<int32_t>(copy_value(st, 1, complete));
    }
    return complete;
}

void copy_entity_fields(RewriteState& st, uint32_t mask) {
    copy_fields(st, mask, ENTITY_FIELDS_BEFORE_PAIRS);
    for (const PairedField& pair : ENTITY_PAIRED_FIELDS) {
        bool short_form = mask & pair.short_bit;
        bool long_form = mask & pair.long_bit;
        if (short_form && long_form) {
            copy_bytes(st, 4);
        } else if (long_form) {
            copy_bytes(st, 2);
        } else if (short_form) {
            copy_bytes(st, 1);
        }
    }
    copy_fields(st, mask, ENTITY_FIELDS_AFTER_PAIRS);
}

void copy_spawn_baseline(RewriteState& st) {
    copy_bytes(st, 1);
    uint32_t mask;
    int32_t number;
    copy_entity_header(st, mask, number);
    copy_entity_fields(st, mask);
}

void copy_packet_entities(RewriteState& st, uint8_t code) {
    copy_bytes(st, 1);
    for (;;) {
        uint32_t mask;
        int32_t number;
        bool complete = copy_entity_header(st, mask, number);
        if (!complete) return;  // the block ended inside the list: no end mark
        if (number >= MAX_EDICTS) {
            std::printf(code == PACKET_ENTITIES_CODE ? "CL_ParsePacketEntities: bad number:%d\n"
                                                     : "CL_ParseDeltaPacketEntities: bad number:%d\n",
                        number);
            dump_block_hex(st.input.bytes, st.block_length);
        }
        if (number == 0) {
            // The end mark: its mask announces no fields, whatever it says.
            if (code == PACKET_ENTITIES_CODE) st.entities_end = st.read_pos - 1;
            return;
        }
        copy_entity_fields(st, mask);
        if (bytes_left(st, st.read_pos) == 0) {
            st.message_cut = 1;  // the block ends before the list's end mark
            return;
        }
    }
}

void copy_player_info(RewriteState& st) {
    copy_bytes(st, 1);
    bool complete = true;
    uint32_t flags = copy_value(st, 2, complete);
    copy_fields(st, flags, PLAYER_STATE_FIELDS);

    int32_t mask_index = st.write_pos;
    complete = true;
    uint32_t stats_mask = copy_value(st, 4, complete);
    for (int i = 0; i < 32; ++i) {
        if (!(stats_mask & (1u << i))) continue;
        if (i == STAT_TIMER) apply_stat13_value_rule(st, st.read_pos);
        copy_bytes(st, 2);
    }
    // A mask cut off by the end of the block is damage: add nothing to it.
    if (complete) apply_stat13_addition(st, stats_mask, mask_index);
}
