#include "quake2/entity_delta.h"

#include <array>
#include <bit>
#include <cstdio>

#include "common/bytes.h"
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
constexpr int32_t fields_size_by_bits(uint32_t mask, const FieldWidth (&fields)[N]) {
    int32_t size = 0;
    for (const FieldWidth& field : fields) {
        if (mask & field.bit) size += field.bytes;
    }
    return size;
}

// The field bytes an entity mask announces, bit by bit: the definition that
// the look-up tables below are built from.
constexpr int32_t entity_fields_size_by_bits(uint32_t mask) {
    int32_t size = fields_size_by_bits(mask, ENTITY_FIELDS_BEFORE_PAIRS);
    for (const PairedField& pair : ENTITY_PAIRED_FIELDS) {
        bool short_form = mask & pair.short_bit;
        bool long_form = mask & pair.long_bit;
        size += short_form && long_form ? 4 : long_form ? 2 : short_form ? 1 : 0;
    }
    return size + fields_size_by_bits(mask, ENTITY_FIELDS_AFTER_PAIRS);
}

// Every entity delta is measured, so the widths come from three tables, one
// for each window of the mask's bits, instead of a test per bit. The three
// paired fields lie in the middle window, which keeps the windows' widths
// independent: the sum of the three is the mask's size.
template <int SHIFT, int BITS>
constexpr std::array<uint8_t, (size_t{1} << BITS)> entity_window_widths() {
    std::array<uint8_t, (size_t{1} << BITS)> widths{};
    for (uint32_t value = 0; value < (1u << BITS); ++value) {
        widths[value] = static_cast<uint8_t>(entity_fields_size_by_bits(value << SHIFT));
    }
    return widths;
}

constexpr int LOW_WINDOW_BITS = 12;
constexpr int MIDDLE_WINDOW_SHIFT = LOW_WINDOW_BITS;
constexpr int MIDDLE_WINDOW_BITS = 14;
constexpr int HIGH_WINDOW_SHIFT = MIDDLE_WINDOW_SHIFT + MIDDLE_WINDOW_BITS;
constexpr int HIGH_WINDOW_BITS = 32 - HIGH_WINDOW_SHIFT;

constexpr bool pairs_in_middle_window() {
    constexpr uint32_t middle = ((1u << MIDDLE_WINDOW_BITS) - 1) << MIDDLE_WINDOW_SHIFT;
    for (const PairedField& pair : ENTITY_PAIRED_FIELDS) {
        if ((pair.short_bit & middle) == 0 || (pair.long_bit & middle) == 0) return false;
    }
    return true;
}
static_assert(pairs_in_middle_window(), "a paired field must not span two windows");

constexpr auto ENTITY_LOW_WIDTHS = entity_window_widths<0, LOW_WINDOW_BITS>();
constexpr auto ENTITY_MIDDLE_WIDTHS = entity_window_widths<MIDDLE_WINDOW_SHIFT, MIDDLE_WINDOW_BITS>();
constexpr auto ENTITY_HIGH_WIDTHS = entity_window_widths<HIGH_WINDOW_SHIFT, HIGH_WINDOW_BITS>();

[[gnu::always_inline]] inline int32_t entity_fields_size(uint32_t mask) {
    return ENTITY_LOW_WIDTHS[mask & ((1u << LOW_WINDOW_BITS) - 1)] +
           ENTITY_MIDDLE_WIDTHS[(mask >> MIDDLE_WINDOW_SHIFT) & ((1u << MIDDLE_WINDOW_BITS) - 1)] +
           ENTITY_HIGH_WIDTHS[mask >> HIGH_WINDOW_SHIFT];
}

// The mask bytes and number of the entity delta at `pos`, read without
// copying; bytes past the end of the block read as 0.
struct EntityHeader {
    uint32_t mask;
    int32_t number;
    int32_t size;  // mask and number bytes
};

// The most bytes a header takes: four mask bytes and a long number.
constexpr int32_t ENTITY_HEADER_MAX = 6;

// The mask bits kept when 1 to 4 mask bytes were sent.
constexpr uint32_t MASK_OF_BYTES[5] = {0, 0xFFu, 0xFFFFu, 0xFFFFFFu, 0xFFFFFFFFu};

[[gnu::always_inline]] inline EntityHeader read_entity_header(const RewriteState& st, int32_t pos) {
    EntityHeader header;
    if (bytes_left(st, pos) >= ENTITY_HEADER_MAX) {
        // The usual case, the whole header inside the block: read without a
        // test per byte, and without branches, since which bytes follow
        // varies from entity to entity. A mask byte is sent only when the
        // one before it has its continuation bit (bit 7 of the byte).
        const uint8_t* b = st.input.bytes + pos;
        uint32_t word = read_le32(b);
        int32_t second = (word & U_MOREBITS1) != 0;
        int32_t third = second & ((word & U_MOREBITS2) != 0);
        int32_t fourth = third & ((word & U_MOREBITS3) != 0);
        int32_t mask_bytes = 1 + second + third + fourth;
        header.mask = word & MASK_OF_BYTES[mask_bytes];
        int32_t long_number = (header.mask & U_NUMBER16) != 0;
        int32_t short_number = b[mask_bytes];
        int32_t wide_number = static_cast<int16_t>(b[mask_bytes] | (b[mask_bytes + 1] << 8));
        header.number = long_number ? wide_number : short_number;
        header.size = mask_bytes + 1 + long_number;
        return header;
    }
    int32_t p = pos;
    header.mask = peek_u8(st, p++);
    if (header.mask & U_MOREBITS1) header.mask |= static_cast<uint32_t>(peek_u8(st, p++)) << 8;
    if (header.mask & U_MOREBITS2) header.mask |= static_cast<uint32_t>(peek_u8(st, p++)) << 16;
    if (header.mask & U_MOREBITS3) header.mask |= static_cast<uint32_t>(peek_u8(st, p++)) << 24;
    if (header.mask & U_NUMBER16) {
        header.number = static_cast<int16_t>(peek_le(st, p, 2));
        p += 2;
    } else {
        header.number = peek_u8(st, p++);
    }
    header.size = p - pos;
    return header;
}

// The copiers measure a message first and copy it in one piece up to `end`:
// the same bytes that a copy field by field gives, since a copy stops only
// at the end of the block.
void copy_through(RewriteState& st, int32_t end) {
    if (end > st.block_length) {
        st.message_cut = 1;
        end = st.block_length;
    }
    copy_bytes(st, end - st.read_pos);
}

}  // namespace

bool copy_entity_header(RewriteState& st, uint32_t& mask, int32_t& number) {
    EntityHeader header = read_entity_header(st, st.read_pos);
    mask = header.mask;
    number = header.number;
    return copy_bytes(st, header.size) == header.size;
}

void copy_entity_fields(RewriteState& st, uint32_t mask) {
    copy_bytes(st, entity_fields_size(mask));
}

void copy_spawn_baseline(RewriteState& st) {
    EntityHeader header = read_entity_header(st, st.read_pos + 1);
    copy_through(st, st.read_pos + 1 + header.size + entity_fields_size(header.mask));
}

void copy_packet_entities(RewriteState& st, uint8_t code) {
    int32_t start = st.read_pos;
    int32_t pos = start + 1;
    for (;;) {
        EntityHeader header = read_entity_header(st, pos);
        pos += header.size;
        if (pos > st.block_length) break;  // the block ended inside the list: no end mark
        if (header.number >= MAX_EDICTS) {
            std::printf(code == PACKET_ENTITIES_CODE ? "CL_ParsePacketEntities: bad number:%d\n"
                                                     : "CL_ParseDeltaPacketEntities: bad number:%d\n",
                        header.number);
            dump_block_hex(st.input.bytes, st.block_length);
        }
        if (header.number == 0) {
            // The end mark: its mask announces no fields, whatever it says.
            if (code == PACKET_ENTITIES_CODE) st.entities_end = pos - 1;
            break;
        }
        pos += entity_fields_size(header.mask);
        if (pos >= st.block_length) {
            st.message_cut = 1;  // the block ends before the list's end mark
            break;
        }
    }
    copy_through(st, pos);
}

void copy_player_info(RewriteState& st) {
    int32_t start = st.read_pos;
    uint32_t flags = peek_le(st, start + 1, 2);
    int32_t mask_pos = start + 3 + fields_size_by_bits(flags, PLAYER_STATE_FIELDS);
    uint32_t stats_mask = peek_le(st, mask_pos, 4);
    // A mask cut off by the end of the block is damage: add nothing to it.
    bool complete = mask_pos + 4 <= st.block_length;
    int32_t values = mask_pos + 4;
    if (stats_mask & (1u << STAT_TIMER)) {
        uint32_t before = stats_mask & ((1u << STAT_TIMER) - 1);
        apply_stat13_value_rule(st, values + 2 * std::popcount(before));
    }
    int32_t end = values + 2 * std::popcount(stats_mask);
    int32_t mask_index = st.write_pos + (mask_pos - start);
    copy_through(st, end);
    if (complete) apply_stat13_addition(st, stats_mask, mask_index);
}
