#include "quake2/entity_delta.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/console.h"
#include "quake2/block_io.h"
#include "quake2/protocol.h"
#include "quake2/rules.h"

namespace {

template <size_t N>
constexpr int32_t fields_size_by_bits(uint32_t mask, const DeltaField (&fields)[N]) {
    int32_t size = 0;
    for (const DeltaField& field : fields) {
        if (mask & field.bit) size += delta_field_bytes(field);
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

// Every entity delta is measured, so the widths come from one table per
// mask byte instead of a test per bit. A paired field has its two bits in
// different bytes: the tables count the short bit as 1 byte and the long bit
// as 2, and the 1 byte more that both bits together give is added apart.
struct EntityByteWidths {
    uint8_t of_byte[4][256];
};

constexpr EntityByteWidths entity_byte_widths() {
    EntityByteWidths widths{};
    for (int byte = 0; byte < 4; ++byte) {
        for (uint32_t value = 0; value < 256; ++value) {
            widths.of_byte[byte][value] = static_cast<uint8_t>(entity_fields_size_by_bits(value << (8 * byte)));
        }
    }
    return widths;
}

constexpr EntityByteWidths ENTITY_BYTE_WIDTHS = entity_byte_widths();

// 1 for each paired field whose short and long bits are both set.
constexpr uint32_t paired_extra(uint32_t mask) {
    uint32_t extra = 0;
    for (const PairedField& pair : ENTITY_PAIRED_FIELDS) {
        extra += (mask & pair.short_bit) != 0 && (mask & pair.long_bit) != 0;
    }
    return extra;
}

[[gnu::always_inline]] constexpr int32_t entity_fields_size(uint32_t mask) {
    const EntityByteWidths& w = ENTITY_BYTE_WIDTHS;
    return w.of_byte[0][mask & 0xFF] + w.of_byte[1][(mask >> 8) & 0xFF] + w.of_byte[2][(mask >> 16) & 0xFF] +
           w.of_byte[3][mask >> 24] + static_cast<int32_t>(paired_extra(mask));
}

// The tables must give what the bits give: every value of each byte alone,
// and every combination of the paired fields' bits over a few others.
constexpr bool byte_widths_match_bits() {
    for (int byte = 0; byte < 4; ++byte) {
        for (uint32_t value = 0; value < 256; ++value) {
            uint32_t mask = value << (8 * byte);
            if (entity_fields_size(mask) != entity_fields_size_by_bits(mask)) return false;
        }
    }
    constexpr uint32_t others[] = {0, U_ORIGIN1 | U_MODEL | U_OLDORIGIN, 0xFFFFFFFFu};
    for (uint32_t other : others) {
        for (uint32_t combination = 0; combination < 64; ++combination) {
            uint32_t mask = other;
            for (int i = 0; i < 3; ++i) {
                const PairedField& pair = ENTITY_PAIRED_FIELDS[i];
                mask = (combination >> (2 * i)) & 1 ? mask | pair.short_bit : mask & ~pair.short_bit;
                mask = (combination >> (2 * i + 1)) & 1 ? mask | pair.long_bit : mask & ~pair.long_bit;
            }
            if (entity_fields_size(mask) != entity_fields_size_by_bits(mask)) return false;
        }
    }
    return true;
}
static_assert(byte_widths_match_bits(), "the byte tables must measure as the bits do");

// The mask bytes and number of the entity delta at `pos`, read without
// copying; bytes past the end of the block read as 0.
struct EntityHeader {
    uint32_t mask;
    int32_t number;
    int32_t size;  // mask and number bytes
};

EntityHeader read_entity_header(const uint8_t* bytes, int32_t length, int32_t pos) {
    EntityHeader header;
    int32_t p = pos;
    header.mask = byte_at(bytes, length, p++);
    if (header.mask & U_MOREBITS1) header.mask |= static_cast<uint32_t>(byte_at(bytes, length, p++)) << 8;
    if (header.mask & U_MOREBITS2) header.mask |= static_cast<uint32_t>(byte_at(bytes, length, p++)) << 16;
    if (header.mask & U_MOREBITS3) header.mask |= static_cast<uint32_t>(byte_at(bytes, length, p++)) << 24;
    if (header.mask & U_NUMBER16) {
        header.number = static_cast<int16_t>(le_at(bytes, length, p, 2));
        p += 2;
    } else {
        header.number = byte_at(bytes, length, p++);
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

constexpr int place_of_bit(uint32_t bit) {
    return std::countr_zero(bit);
}
constexpr int byte_of_bit(uint32_t bit) {
    return place_of_bit(bit) / 8;
}

// 1 when a paired field's two bits are both set in the raw header word and
// the byte of its long bit was sent (`long_sent`).
[[gnu::always_inline]] inline int32_t both_bits(uint32_t word, uint32_t short_bit, uint32_t long_bit,
                                                uint32_t long_sent) {
    return static_cast<int32_t>((word >> place_of_bit(short_bit)) & (word >> place_of_bit(long_bit)) & long_sent & 1);
}
static_assert(std::size(ENTITY_PAIRED_FIELDS) == 3 && byte_of_bit(U_RENDERFX16) == 2 &&
                  byte_of_bit(U_EFFECTS16) == 2 && byte_of_bit(U_SKIN16) == 3 && byte_of_bit(U_NUMBER16) == 1,
              "the measuring loop names the paired fields and their bytes");

// One entity delta's header, decoded from the 8 bytes at its start (bytes
// past the end of the block reading as 0). It reads the widths of all four
// mask bytes at once, as if all were sent, and zeroes the ones that were
// not; no branch depends on how many mask bytes an entity has.
struct DecodedHeader {
    uint32_t header_bytes;  // mask and number bytes
    int32_t fields;         // field bytes after them
    int32_t number;
};

[[gnu::always_inline]] inline DecodedHeader decode_entity_header(uint64_t word) {
    const EntityByteWidths& widths = ENTITY_BYTE_WIDTHS;
    uint32_t w = static_cast<uint32_t>(word);
    // 1 when mask byte 1, 2 or 3 was sent (byte 0 always is).
    uint32_t sent1 = (w >> 7) & 1;
    uint32_t sent2 = sent1 & (w >> 15);
    uint32_t sent3 = sent2 & (w >> 23);
    int32_t fields = widths.of_byte[0][w & 0xFF] + (widths.of_byte[1][(w >> 8) & 0xFF] & -static_cast<int32_t>(sent1)) +
                     (widths.of_byte[2][(w >> 16) & 0xFF] & -static_cast<int32_t>(sent2)) +
                     (widths.of_byte[3][w >> 24] & -static_cast<int32_t>(sent3));
    fields += both_bits(w, U_RENDERFX8, U_RENDERFX16, sent2) + both_bits(w, U_EFFECTS8, U_EFFECTS16, sent2) +
              both_bits(w, U_SKIN8, U_SKIN16, sent3);
    uint32_t mask_bytes = 1 + sent1 + sent2 + sent3;
    uint32_t long_number = sent1 & (w >> place_of_bit(U_NUMBER16));
    uint32_t raw_number = static_cast<uint32_t>(word >> (8 * mask_bytes));
    int32_t number = long_number ? static_cast<int16_t>(raw_number & 0xFFFF) : static_cast<int32_t>(raw_number & 0xFF);
    return {mask_bytes + 1 + long_number, fields, number};
}

// Measures entity deltas from `list.end` while at least 8 bytes are left, so
// that every header lies whole in the block and one load gives it. This is the
// hot loop of the whole rewriter: each delta's end depends on its own mask,
// so the work is one long chain from entity to entity, and the code keeps
// that chain short. Returns true when the list is done (its end mark read,
// or the block ended inside it); `list.end` is then after it, and otherwise
// where the measure of the block's last bytes goes on.
bool measure_entities_in_block(const uint8_t* bytes, int32_t length, EntityListEnd& list,
                               BadNumberCall on_bad_number, void* context) {
    // The position is a full-width integer so that no sign extension lies
    // in the chain; the block is at most 64 KiB, and the loop runs only
    // while 8 bytes are left.
    const size_t block_length = static_cast<size_t>(length);
    size_t pos = static_cast<size_t>(list.end);
    bool done = false;
    while (pos + 8 <= block_length) {
        DecodedHeader header = decode_entity_header(read_le64(bytes + pos));
        pos += header.header_bytes;
        if (header.number == 0) {
            // The end mark: its mask announces no fields, whatever it says.
            list.end_mark = static_cast<int32_t>(pos) - 1;
            done = true;
            break;
        }
        if (header.number >= MAX_EDICTS) on_bad_number(context, header.number);
        pos += static_cast<size_t>(header.fields);
        if (pos >= block_length) {
            list.cut = true;  // the block ends before the list's end mark
            done = true;
            break;
        }
    }
    list.end = static_cast<int32_t>(pos);
    return done;
}

// The list's last deltas, in the block's last 7 bytes or fewer: read as one
// word with zeros after them, so that a header is still one load, and
// measured as above, except that a header the block cuts off is no end mark.
void measure_entities_at_block_end(const uint8_t* bytes, int32_t length, EntityListEnd& list,
                                   BadNumberCall on_bad_number, void* context) {
    const int32_t start = list.end;
    const int32_t left = length - start;  // 7 at most; 0 or less when no byte of the list is left
    // The block's last bytes as one word, its first byte at `start`; a
    // shift brings the bytes from any later position down, zeros after them.
    uint64_t last;
    if (left <= 0) {
        last = 0;
    } else if (length >= 8) {
        last = read_le64(bytes + length - 8) >> (8 * (8 - left));
    } else {
        uint8_t tail[8] = {};
        std::memcpy(tail, bytes + start, static_cast<size_t>(left));
        last = read_le64(tail);
    }
    int32_t pos = 0;
    for (;;) {
        // pos < left <= 7 here: the shift stays below 64.
        DecodedHeader header = decode_entity_header(last >> (8 * pos));
        pos += static_cast<int32_t>(header.header_bytes);
        if (pos > left) {
            list.cut = true;  // the block ended inside a header: no end mark
            break;
        }
        if (header.number >= MAX_EDICTS) on_bad_number(context, header.number);
        if (header.number == 0) {
            list.end_mark = start + pos - 1;
            break;
        }
        pos += header.fields;
        if (pos >= left) {
            list.cut = true;
            break;
        }
    }
    list.end = start + pos;
}

void report_bad_entity_number(void* context, int32_t number) {
    RewriteState& st = *static_cast<RewriteState*>(context);
    console_note_as(NoteCode::bad_message, st.input.bytes[st.read_pos] == SVC_PACKET_ENTITIES ? "CL_ParsePacketEntities: bad number:%d\n"
                                                                    : "CL_ParseDeltaPacketEntities: bad number:%d\n",
                number);
    dump_block_once(st);
}

}  // namespace

EntityListEnd measure_entity_list(const uint8_t* bytes, int32_t length, int32_t pos, BadNumberCall on_bad_number,
                                  void* context) {
    EntityListEnd list{pos, -1, false};
    if (!measure_entities_in_block(bytes, length, list, on_bad_number, context)) {
        measure_entities_at_block_end(bytes, length, list, on_bad_number, context);
    }
    // An entity that ends right at the block's end leaves no room for the
    // end mark: the list runs past the block like any other cut one, in
    // whichever of the two measures it ended.
    if (list.cut && list.end <= length) list.end = length + 1;
    return list;
}

int32_t entity_delta_end(const uint8_t* bytes, int32_t length, int32_t pos) {
    EntityHeader header = read_entity_header(bytes, length, pos);
    return pos + header.size + entity_fields_size(header.mask);
}

namespace {

// Every frame has a player-info message: its field bytes come from one
// table per flag byte, as the entity widths do.
constexpr PlayerStateByteWidths player_state_byte_widths() {
    PlayerStateByteWidths widths{};
    for (int byte = 0; byte < 2; ++byte) {
        for (uint32_t value = 0; value < 256; ++value) {
            widths.of_byte[byte][value] = static_cast<uint8_t>(fields_size_by_bits(value << (8 * byte), PLAYER_STATE_FIELDS));
        }
    }
    return widths;
}

}  // namespace

// Declared in the header, so that the player-info measure inlines anywhere.
constexpr PlayerStateByteWidths PLAYER_STATE_BYTE_WIDTHS = player_state_byte_widths();
static_assert(PLAYER_STATE_BYTE_WIDTHS.of_byte[0][0xFF] + PLAYER_STATE_BYTE_WIDTHS.of_byte[1][0xFF] ==
                  fields_size_by_bits(0xFFFF, PLAYER_STATE_FIELDS),
              "the player-state tables measure as the bits do");
static_assert(fields_size_by_bits(0xFFFF, PLAYER_STATE_FIELDS) == PLAYER_STATE_MAX_FIELDS, "the longest player state");
static_assert(bits_set(0) == 0 && bits_set(0xFFFFFFFFu) == 32 && bits_set(0x80002001u) == 3, "bits_set counts bits");

int32_t player_info_end(const uint8_t* bytes, int32_t length, int32_t code_pos) {
    return player_info_stats(bytes, length, code_pos).end;
}

bool copy_entity_header(RewriteState& st, uint32_t& mask, int32_t& number) {
    EntityHeader header = read_entity_header(st.input.bytes, st.block_length, st.read_pos);
    mask = header.mask;
    number = header.number;
    return copy_bytes(st, header.size) == header.size;
}

void copy_entity_fields(RewriteState& st, uint32_t mask) {
    copy_bytes(st, entity_fields_size(mask));
}

void copy_spawn_baseline(RewriteState& st) {
    copy_through(st, entity_delta_end(st.input.bytes, st.block_length, st.read_pos + 1));
}

EntityListEnd take_packet_entities(RewriteState& st, uint8_t code) {
    EntityListEnd list;
    // The list as the helpers measured it, when the block loop handed their
    // measures down; otherwise measured here.
    const MeasuredAhead& ahead = st.measured_ahead;
    if (ahead.recall_list == nullptr ||
        !ahead.recall_list(ahead.context, st.file_offset + st.read_pos, st.block_length, list)) {
        list = measure_entity_list(st.input.bytes, st.block_length, st.read_pos + 1, report_bad_entity_number, &st);
    }
    if (code == SVC_PACKET_ENTITIES && list.end_mark >= 0) st.entities_end = list.end_mark;
    return list;
}

void copy_packet_entities(RewriteState& st, uint8_t code) {
    EntityListEnd list = take_packet_entities(st, code);
    if (list.cut) st.message_cut = 1;
    copy_through(st, list.end);
}

void report_player_info(RewriteState& st) {
    if (st.report == nullptr) return;
    // The movement type is the first of the player state's fields.
    int32_t start = st.read_pos;
    const uint8_t* bytes = st.input.bytes;
    uint32_t flags = st.block_length - start >= 3 ? read_le16(bytes + start + 1)
                                                  : le_at(bytes, st.block_length, start + 1, 2);
    bool has_type = (flags & PS_M_TYPE) != 0 && start + 3 < st.block_length;
    PlayerStats stats = player_info_stats(bytes, st.block_length, start);
    int32_t frags_pos = stat_value_pos(stats, STAT_FRAGS);
    // A value cut off by the block's end is damage: not taken.
    bool has_frags = frags_pos >= 0 && frags_pos + 2 <= st.block_length;
    int32_t frags = has_frags ? static_cast<int16_t>(read_le16(st.input.bytes + frags_pos)) : 0;
    report_player_state(st, has_type, has_type ? st.input.bytes[start + 3] : 0, has_frags, frags);
}

void copy_player_info(RewriteState& st) {
    int32_t start = st.read_pos;
    report_player_info(st);
    PlayerStats stats = player_info_stats(st.input.bytes, st.block_length, start);
    // A mask cut off by the end of the block is damage: add nothing to it.
    bool complete = stats.mask_pos + 4 <= st.block_length;
    int32_t value_pos = stat_value_pos(stats, STAT_TIMER);
    if (value_pos >= 0) apply_stat13_value_rule(st, value_pos);
    int32_t mask_index = st.write_pos + (stats.mask_pos - start);
    copy_through(st, stats.end);
    if (complete) apply_stat13_addition(st, stats.mask, mask_index);
}
