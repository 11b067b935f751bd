/*
 * Follows one level of a Quake 2 demo as the client would hold it and writes it out cut to a span
 * of its clock. Blocks before the first frame are copied as they are. Later blocks outside the
 * span are still read, because a kept frame may delta from a frame left out. The first frame kept
 * after such a gap is written whole, with the config strings that changed since the sign-on; later
 * ones are coded anew when their source was not written. The reading and writing halves must
 * mirror each other. A second entry point reads a level the same way and returns frame states as
 * text.
 */
#include "quake2/level_cut.h"

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/cut_output.h"
#include "common/file_system.h"
#include "common/interrupt.h"
#include "quake2/delta_layouts.h"
#include "quake2/listing.h"
#include "quake2/protocol.h"
#include "quake2/rewrite_state.h"

namespace {

// An entity as the client holds it. Coordinates are kept as the shorts of
// eighths the demo stores, angles as its bytes.
struct EntityState {
    int32_t number = 0;
    uint32_t model[4] = {};
    uint32_t frame = 0;
    uint32_t skin = 0;
    uint32_t effects = 0;
    uint32_t renderfx = 0;
    int32_t origin[3] = {};
    int32_t angles[3] = {};
    // Has no history of its own: reading a delta sets it to the previous origin unless the mask
    // brings another.
    int32_t old_origin[3] = {};
    uint32_t sound = 0;
    // Lasts one frame; a delta without U_EVENT sets it back to 0.
    uint32_t event = 0;
    uint32_t solid = 0;
    bool operator==(const EntityState&) const = default;
};

// The player state: the values of PLAYER_STATE_FIELDS in their order, then
// the stats.
constexpr size_t player_value_count() {
    // Summed from the layout table, so the value array grows with it.
    size_t count = 0;
    for (const DeltaField& field : PLAYER_STATE_FIELDS) count += field.count;
    return count;
}
constexpr size_t PLAYER_VALUES = player_value_count();

// Values are held already widened by their field's kind, so comparing two states compares what the
// client sees.
struct PlayerState {
    int32_t values[PLAYER_VALUES] = {};
    int32_t stats[MAX_STATS] = {};
};

struct Frame {
    // Set as the last step of read_frame; a place never filled stays false and cannot serve as a
    // delta source.
    bool valid = false;
    int32_t server_frame = 0;
    PlayerState player;
    // Both the reading and the writing of packet entities walk this list as a merge, which depends
    // on ascending numbers.
    std::vector<EntityState> entities;  // by number
};

// Reads within one message's bytes; a read past them fails and sets `ok`
// false, so that damage never reads outside the block.
struct Reader {
    const uint8_t* bytes;
    size_t length;
    size_t pos;
    // Once false it stays false: later reads give 0 and do not move `pos`, so a caller may read
    // several fields and check once at the end.
    bool ok = true;
    uint32_t u8() {
        if (!ok || pos + 1 > length) return fail();
        return bytes[pos++];
    }
    uint32_t u16() {
        if (!ok || pos + 2 > length) return fail();
        uint32_t v = read_le16(bytes + pos);
        pos += 2;
        return v;
    }
    uint32_t u32() {
        if (!ok || pos + 4 > length) return fail();
        uint32_t v = read_le32(bytes + pos);
        pos += 4;
        return v;
    }
    // The narrowing cast brings the sign back: a byte of 0xFF becomes -1, where u8 gives 255.
    int32_t s8() { return static_cast<int8_t>(u8()); }
    int32_t s16() { return static_cast<int16_t>(u16()); }
    uint32_t fail() {
        ok = false;
        return 0;
    }
};

struct Writer {
    // Values go out low byte first and cut to their width, so a negative number cast to unsigned
    // keeps its bits: -2 through u16 gives FE FF.
    std::string bytes;
    void u8(uint32_t v) { bytes += static_cast<char>(v & 0xFF); }
    void u16(uint32_t v) {
        u8(v);
        u8(v >> 8);
    }
    void u32(uint32_t v) {
        u16(v);
        u16(v >> 16);
    }
};

// The entity header: the mask bytes its continuation bits announce, then
// the number.
bool read_entity_header(Reader& r, uint32_t& bits, int32_t& number) {
    // The order matters: each continuation bit sits in the mask byte read just before its test, so
    // a later byte is known of only once the earlier one is in `bits`.
    bits = r.u8();
    if (bits & U_MOREBITS1) bits |= r.u8() << 8;
    if (bits & U_MOREBITS2) bits |= r.u8() << 16;
    if (bits & U_MOREBITS3) bits |= r.u8() << 24;
    // The number's width comes from the mask as well, so it can be read only after the whole mask.
    number = static_cast<int32_t>((bits & U_NUMBER16) ? r.u16() : r.u8());
    return r.ok;
}

// Two bits give four cases: both mean 32 bits, the short one alone a byte, the long one alone 16
// bits, and neither keeps `old` without reading.
uint32_t read_paired(Reader& r, uint32_t bits, uint32_t short_bit, uint32_t long_bit, uint32_t old) {
    if ((bits & short_bit) && (bits & long_bit)) return r.u32();
    if (bits & short_bit) return r.u8();
    if (bits & long_bit) return r.u16();
    return old;
}

// The client's reading of an entity delta: everything as `from` has it,
// the old origin where `from` stood and no event, then the fields the
// mask gives.
EntityState read_entity_delta(Reader& r, const EntityState& from, int32_t number, uint32_t bits) {
    // The fields are read in the order the message stores them, so these lines cannot be
    // rearranged. With `bits` 0 nothing is read, yet the result can differ from `from`: the old
    // origin moves up and the event goes. read_frame relies on this for entities a message leaves
    // out.
    EntityState to = from;
    to.number = number;
    std::memcpy(to.old_origin, from.origin, sizeof to.old_origin);
    if (bits & U_MODEL) to.model[0] = r.u8();
    if (bits & U_MODEL2) to.model[1] = r.u8();
    if (bits & U_MODEL3) to.model[2] = r.u8();
    if (bits & U_MODEL4) to.model[3] = r.u8();
    if (bits & U_FRAME8) to.frame = r.u8();
    // Both frame bits may be set; then both values are read, to stay in step with the bytes, and
    // the second stands.
    if (bits & U_FRAME16) to.frame = r.u16();
    to.skin = read_paired(r, bits, U_SKIN8, U_SKIN16, to.skin);
    to.effects = read_paired(r, bits, U_EFFECTS8, U_EFFECTS16, to.effects);
    to.renderfx = read_paired(r, bits, U_RENDERFX8, U_RENDERFX16, to.renderfx);
    if (bits & U_ORIGIN1) to.origin[0] = r.s16();
    if (bits & U_ORIGIN2) to.origin[1] = r.s16();
    if (bits & U_ORIGIN3) to.origin[2] = r.s16();
    if (bits & U_ANGLE1) to.angles[0] = static_cast<int32_t>(r.u8());
    if (bits & U_ANGLE2) to.angles[1] = static_cast<int32_t>(r.u8());
    if (bits & U_ANGLE3) to.angles[2] = static_cast<int32_t>(r.u8());
    if (bits & U_OLDORIGIN) {
        for (int32_t& v : to.old_origin) v = r.s16();
    }
    if (bits & U_SOUND) to.sound = r.u8();
    // Not carried over from `from`, or the event would fire again in each following frame.
    to.event = (bits & U_EVENT) ? r.u8() : 0;
    if (bits & U_SOLID) to.solid = r.u16();
    return to;
}

// Picks the narrowest form that read_paired gives back unchanged: 200 takes the short bit, 300 the
// long bit, 70000 both.
uint32_t paired_bits(uint32_t value, uint32_t short_bit, uint32_t long_bit) {
    if (value < 0x100) return short_bit;
    if (value < 0x10000) return long_bit;
    return short_bit | long_bit;
}

// The counterpart of read_paired; the test for both bits comes first, since either single test
// would also match then. With neither bit nothing is written.
void write_paired(Writer& w, uint32_t bits, uint32_t short_bit, uint32_t long_bit, uint32_t value) {
    if ((bits & short_bit) && (bits & long_bit)) {
        w.u32(value);
    } else if (bits & short_bit) {
        w.u8(value);
    } else if (bits & long_bit) {
        w.u16(value);
    }
}

void write_entity_header(Writer& w, uint32_t bits, int32_t number) {
    // Settled before the continuation bits, since this bit lies past the first mask byte itself.
    // Entity 300 with an otherwise empty mask therefore needs a second mask byte, and its number
    // goes out as 2C 01.
    if (number >= 0x100) bits |= U_NUMBER16;
    // A mask byte can be reached only through those before it, so a bit in the top byte sets all
    // three continuation bits, even where a byte between holds nothing else.
    if (bits & 0xFF000000u) bits |= U_MOREBITS3 | U_MOREBITS2 | U_MOREBITS1;
    else if (bits & 0x00FF0000u) bits |= U_MOREBITS2 | U_MOREBITS1;
    else if (bits & 0x0000FF00u) bits |= U_MOREBITS1;
    w.u8(bits);
    if (bits & U_MOREBITS1) w.u8(bits >> 8);
    if (bits & U_MOREBITS2) w.u8(bits >> 16);
    if (bits & U_MOREBITS3) w.u8(bits >> 24);
    if (bits & U_NUMBER16) {
        w.u16(static_cast<uint32_t>(number));
    } else {
        w.u8(static_cast<uint32_t>(number));
    }
}

// The mask that brings the client from `from` to `to`, by the reading
// above; 0 when it gets there with none.
uint32_t entity_bits(const EntityState& from, const EntityState& to) {
    // Compares with what read_entity_delta would make of `from` without a mask, not simply field
    // by field: hence the special treatment of the old origin and the event.
    uint32_t bits = 0;
    const uint32_t models[4] = {U_MODEL, U_MODEL2, U_MODEL3, U_MODEL4};
    for (int i = 0; i < 4; ++i) {
        if (to.model[i] != from.model[i]) bits |= models[i];
    }
    // Unlike the paired fields, the frame has no 32-bit form: one of the two bits is chosen, never
    // both.
    if (to.frame != from.frame) bits |= to.frame < 0x100 ? U_FRAME8 : U_FRAME16;
    if (to.skin != from.skin) bits |= paired_bits(to.skin, U_SKIN8, U_SKIN16);
    if (to.effects != from.effects) bits |= paired_bits(to.effects, U_EFFECTS8, U_EFFECTS16);
    if (to.renderfx != from.renderfx) bits |= paired_bits(to.renderfx, U_RENDERFX8, U_RENDERFX16);
    const uint32_t origins[3] = {U_ORIGIN1, U_ORIGIN2, U_ORIGIN3};
    const uint32_t angles[3] = {U_ANGLE1, U_ANGLE2, U_ANGLE3};
    for (int i = 0; i < 3; ++i) {
        if (to.origin[i] != from.origin[i]) bits |= origins[i];
        if (to.angles[i] != from.angles[i]) bits |= angles[i];
        // Measured against where `from` stood, as the reading puts it there by itself. An entity
        // that was at x = 800 and now has an old x of 800 needs no bit; one axis that differs
        // sends all three.
        if (to.old_origin[i] != from.origin[i]) bits |= U_OLDORIGIN;
    }
    if (to.sound != from.sound) bits |= U_SOUND;
    // The reading starts from no event, so a repeated event must be sent again although it equals
    // the one in `from`.
    if (to.event != 0) bits |= U_EVENT;
    if (to.solid != from.solid) bits |= U_SOLID;
    return bits;
}

void write_entity_delta(Writer& w, const EntityState& to, uint32_t bits) {
    // The header adds its number and continuation bits to its own copy of the mask. The fields
    // below follow the order of read_entity_delta; a change in one must be made in the other.
    write_entity_header(w, bits, to.number);
    const uint32_t models[4] = {U_MODEL, U_MODEL2, U_MODEL3, U_MODEL4};
    for (int i = 0; i < 4; ++i) {
        if (bits & models[i]) w.u8(to.model[i]);
    }
    if (bits & U_FRAME8) w.u8(to.frame);
    if (bits & U_FRAME16) w.u16(to.frame);
    write_paired(w, bits, U_SKIN8, U_SKIN16, to.skin);
    write_paired(w, bits, U_EFFECTS8, U_EFFECTS16, to.effects);
    write_paired(w, bits, U_RENDERFX8, U_RENDERFX16, to.renderfx);
    const uint32_t origins[3] = {U_ORIGIN1, U_ORIGIN2, U_ORIGIN3};
    for (int i = 0; i < 3; ++i) {
        if (bits & origins[i]) w.u16(static_cast<uint32_t>(to.origin[i]));
    }
    const uint32_t angles[3] = {U_ANGLE1, U_ANGLE2, U_ANGLE3};
    for (int i = 0; i < 3; ++i) {
        if (bits & angles[i]) w.u8(static_cast<uint32_t>(to.angles[i]));
    }
    if (bits & U_OLDORIGIN) {
        for (int32_t v : to.old_origin) w.u16(static_cast<uint32_t>(v));
    }
    if (bits & U_SOUND) w.u8(to.sound);
    if (bits & U_EVENT) w.u8(to.event);
    if (bits & U_SOLID) w.u16(to.solid);
}

int32_t read_player_value(Reader& r, ListingValue kind) {
    // The kind decides both the width and the sign; a kind not named here is taken as a signed
    // 16-bit value.
    switch (kind) {
    case LV_U8: return static_cast<int32_t>(r.u8());
    case LV_S8: return r.s8();
    case LV_U16: return static_cast<int32_t>(r.u16());
    default: return r.s16();  // shorts of eighths, of angles, signed shorts
    }
}

void write_player_value(Writer& w, ListingValue kind, int32_t value) {
    // The sign needs no care here, since the low bits are the same either way. The width must
    // agree with read_player_value, or the bytes after this value are misread.
    if (listing_value_width(kind) == 1) {
        w.u8(static_cast<uint32_t>(value));
    } else {
        w.u16(static_cast<uint32_t>(value));
    }
}

void read_player_state(Reader& r, PlayerState& state) {
    // `state` must come in holding the player state this one deltas from, or all zero for a whole
    // frame: what the flags and the stats mask leave out is kept.
    uint32_t flags = r.u16();
    size_t at = 0;
    for (const DeltaField& field : PLAYER_STATE_FIELDS) {
        // `at` moves on for absent fields too, so that a value has the same index in every state.
        for (uint8_t i = 0; i < field.count; ++i, ++at) {
            if (flags & field.bit) state.values[at] = read_player_value(r, field.kind);
        }
    }
    // The stats mask is there even when no stat changed, and its values follow in stat order.
    uint32_t stats = r.u32();
    for (int32_t i = 0; i < MAX_STATS; ++i) {
        if (stats & (1u << i)) state.stats[i] = r.s16();
    }
}

void write_player_state(Writer& w, const PlayerState& from, const PlayerState& to) {
    // The flags precede the values in the message, so they are gathered in a pass of their own.
    // Two equal states still give seven bytes: the code, two of flags and four of stats mask.
    uint32_t flags = 0;
    size_t at = 0;
    for (const DeltaField& field : PLAYER_STATE_FIELDS) {
        for (uint8_t i = 0; i < field.count; ++i, ++at) {
            if (to.values[at] != from.values[at]) flags |= field.bit;
        }
    }
    w.u8(SVC_PLAYER_INFO);
    w.u16(flags);
    at = 0;
    for (const DeltaField& field : PLAYER_STATE_FIELDS) {
        for (uint8_t i = 0; i < field.count; ++i, ++at) {
            // Tests the flag, not the value: when one value of a field changed, the reader expects
            // all the values under that bit, the unchanged ones included.
            if (flags & field.bit) write_player_value(w, field.kind, to.values[at]);
        }
    }
    uint32_t stats = 0;
    for (int32_t i = 0; i < MAX_STATS; ++i) {
        if (to.stats[i] != from.stats[i]) stats |= 1u << i;
    }
    w.u32(stats);
    for (int32_t i = 0; i < MAX_STATS; ++i) {
        if (stats & (1u << i)) w.u16(static_cast<uint32_t>(to.stats[i]));
    }
}

// The packet entities that bring the client from the entities `from` to
// `to`: each changed entity against its state in `from`, each new one
// against its baseline, each gone one removed; an unchanged one is left
// out, which the client reads as the entity unchanged.
void write_packet_entities(Writer& w, const std::vector<EntityState>& from, const std::vector<EntityState>& to,
                           const std::vector<EntityState>& baselines) {
    w.u8(SVC_PACKET_ENTITIES);
    // Merges two lists sorted by number. With 1 and 5 in `from`, 1 and 7 in `to`, entity 1 is
    // compared, 5 is removed, and 7 is written against its baseline.
    size_t i = 0;
    size_t j = 0;
    while (i < from.size() || j < to.size()) {
        // A list that has run out counts as holding a number above any real one, so the rest of
        // the other list is taken from the smaller side.
        int32_t old_number = i < from.size() ? from[i].number : MAX_EDICTS + 1;
        int32_t new_number = j < to.size() ? to[j].number : MAX_EDICTS + 1;
        if (old_number == new_number) {
            uint32_t bits = entity_bits(from[i], to[j]);
            if (bits != 0) write_entity_delta(w, to[j], bits);
            ++i;
            ++j;
        } else if (new_number < old_number) {
            const EntityState& base = baselines[static_cast<size_t>(new_number)];
            // Written even when the mask is 0: left out, an entity the client does not have yet
            // would not appear at all.
            write_entity_delta(w, to[j], entity_bits(base, to[j]));
            ++j;
        } else {
            // A removal is a header alone; no fields follow it.
            write_entity_header(w, U_REMOVE, old_number);
            ++i;
        }
    }
    // The end mark: an empty mask byte and the entity number 0.
    w.u16(0);
}

// What the client holds of the level as it is read.
struct LevelState {
    int32_t protocol = NEWEST_PROTOCOL;
    // Keyed by index, so a later message for the same string replaces the earlier one and the map
    // runs in index order.
    std::map<int32_t, std::string> config_strings;  // the messages, whole
    // An entity that never got a baseline keeps the all-zero one, from which its first delta then
    // starts.
    std::vector<EntityState> baselines = std::vector<EntityState>(MAX_EDICTS);
    // A frame's place is its number masked with UPDATE_BACKUP - 1, so a newer frame overwrites an
    // older one of the same place. Compare `server_frame` before using what a place holds.
    Frame frames[UPDATE_BACKUP];
    std::string layout;     // the latest layout message, whole
    std::string inventory;  // the latest inventory message, whole
};

// A frame message and the player info and packet entities after it, read
// into `frame`; false when they do not read (damage), and the client would
// not show the frame either.
struct FrameMessage {
    int32_t server_frame = 0;
    int32_t delta_frame = 0;
    std::string head;  // the frame message up to its delta frame, the rest after it
    std::string tail;
    size_t end = 0;    // in the block, after the packet entities
};

bool read_frame(LevelState& level, const uint8_t* bytes, size_t length, size_t pos, FrameMessage& message,
                Frame& frame) {
    // Changes nothing in `level`; storing the frame is left to the caller. `message.server_frame`
    // is set before anything can fail, and the cut takes its clock from it even when the frame
    // does not read.
    Reader r{bytes, length, pos + 1};
    message.server_frame = static_cast<int32_t>(r.u32());
    message.delta_frame = static_cast<int32_t>(r.u32());
    size_t after_delta = r.pos;
    // The oldest protocol's frame message lacks this byte; reading it there would shift everything
    // after it.
    if (level.protocol != OLDEST_PROTOCOL) r.u8();  // the suppress count
    uint32_t area_bytes = r.u8();
    for (uint32_t i = 0; i < area_bytes; ++i) r.u8();
    if (!r.ok) return false;
    // The code byte and the four bytes of the server frame; the delta frame between head and tail
    // is left out, for frame_against to supply its own.
    message.head.assign(reinterpret_cast<const char*>(bytes + pos), 5);
    message.tail.assign(reinterpret_cast<const char*>(bytes + after_delta), r.pos - after_delta);
    const Frame* old = nullptr;
    if (message.delta_frame > 0) {
        const Frame& held = level.frames[message.delta_frame & (UPDATE_BACKUP - 1)];
        // The place may hold another frame by now: in a ring of 16, frame 36 takes the place of
        // frame 20. Reading on from the wrong one would give a false state, so the frame is
        // refused.
        if (!held.valid || held.server_frame != message.delta_frame) return false;
        old = &held;
    }
    frame = Frame();
    frame.server_frame = message.server_frame;
    if (old != nullptr) frame.player = old->player;
    if (r.u8() != SVC_PLAYER_INFO) return false;
    read_player_state(r, frame.player);
    uint32_t code = r.u8();
    if (!r.ok || (code != SVC_PACKET_ENTITIES && code != SVC_DELTA_PACKET_ENTITIES)) return false;
    // A named empty list lets the reference below bind without copying the old entities.
    static const std::vector<EntityState> none;
    const std::vector<EntityState>& old_entities = old != nullptr ? old->entities : none;
    size_t i = 0;
    for (;;) {
        uint32_t bits = 0;
        int32_t number = 0;
        // The limit is checked before the number serves as an index into the baselines.
        if (!read_entity_header(r, bits, number) || number >= MAX_EDICTS) return false;
        if (number == 0) break;
        // Old entities the message passes over are unchanged, but still go through a delta with no
        // mask, which moves their old origin up and clears their event.
        while (i < old_entities.size() && old_entities[i].number < number) {
            frame.entities.push_back(read_entity_delta(r, old_entities[i], old_entities[i].number, 0));
            ++i;
        }
        bool same = i < old_entities.size() && old_entities[i].number == number;
        if (bits & U_REMOVE) {
            // Stepping past the old entity without adding it is the removal; for a number the old
            // frame did not hold there is nothing to drop.
            if (same) ++i;
            continue;
        }
        // An entity missing from the old frame starts from its baseline, the same choice
        // write_packet_entities makes.
        const EntityState& base = same ? old_entities[i] : level.baselines[static_cast<size_t>(number)];
        frame.entities.push_back(read_entity_delta(r, base, number, bits));
        if (same) ++i;
        if (!r.ok) return false;
    }
    // The end mark may come before the old list is used up; what is left is carried over as
    // unchanged.
    for (; i < old_entities.size(); ++i) {
        frame.entities.push_back(read_entity_delta(r, old_entities[i], old_entities[i].number, 0));
    }
    if (!r.ok) return false;
    frame.valid = true;
    message.end = r.pos;
    return true;
}

// The frame written anew: against `from` (nullptr: whole, delta frame -1).
std::string frame_against(const FrameMessage& message, const Frame& frame, const Frame* from,
                          const LevelState& level) {
    Writer w;
    // The suppress count and area bytes go out as they were recorded; the delta frame, the player
    // state and the entities are made anew.
    w.bytes = message.head;
    w.u32(static_cast<uint32_t>(from != nullptr ? from->server_frame : -1));
    w.bytes += message.tail;
    static const Frame nothing;
    // For a whole frame the base is all zero with no entities, so every entity is written against
    // its baseline.
    const Frame& base = from != nullptr ? *from : nothing;
    write_player_state(w, base.player, frame.player);
    write_packet_entities(w, base.entities, frame.entities, level.baselines);
    return w.bytes;
}

// The next block of a level file: its messages into `bytes` (room for the
// largest block), their count in `size`. Blocks of no length are passed
// over; false at the file's end or where it holds no whole block more.
bool read_level_block(FILE* input, uint8_t* bytes, size_t& size) {
    for (;;) {
        uint8_t length_field[4];
        if (std::fread(length_field, 1, sizeof length_field, input) != sizeof length_field) return false;
        int32_t length = read_le32_signed(length_field);
        if (length <= 0) continue;
        // `bytes` has room for MAX_BLOCK_LENGTH and no more. A longer length ends the reading,
        // since the next block's position cannot be relied on.
        if (length > MAX_BLOCK_LENGTH) return false;
        size = static_cast<size_t>(length);
        return std::fread(bytes, 1, size, input) == size;
    }
}

void put_block(CutOutput& out, const std::string& messages) {
    // A block of no length is never written, so callers may pass a layout or inventory that never
    // came.
    if (messages.empty()) return;
    uint8_t length[4];
    write_le32(length, static_cast<uint32_t>(messages.size()));
    put(out, length, sizeof length);
    put(out, reinterpret_cast<const uint8_t*>(messages.data()), messages.size());
}

// Messages in blocks the game's player takes: a new block before one would
// pass 1400 bytes.
void put_in_blocks(CutOutput& out, const std::vector<std::string>& messages) {
    std::string block;
    for (const std::string& message : messages) {
        // With messages of 600, 700 and 200 bytes, the first two share a block of 1300 and the
        // third opens a new one, as 1500 would pass 1400. A single message over the limit is not
        // split: it gets a block to itself.
        if (!block.empty() && block.size() + message.size() > static_cast<size_t>(GAME_MAX_MESSAGE)) {
            put_block(out, block);
            block.clear();
        }
        block += message;
    }
    put_block(out, block);
}

// Both callers allocate this on the heap, which keeps the block buffer and the ring of frames off
// the stack.
struct CutWork {
    uint8_t block[MAX_BLOCK_LENGTH];
    LevelState level;
};

// Takes what the client keeps of one message that is no frame.
void take_message(LevelState& level, const uint8_t* bytes, size_t length, size_t pos, size_t end) {
    std::string whole(reinterpret_cast<const char*>(bytes + pos), end - pos);
    switch (bytes[pos]) {
    case SVC_SERVER_DATA:
        // A protocol given by the level itself replaces the caller's and decides how later
        // messages are measured and frames read.
        if (end - pos >= 5) level.protocol = read_le32_signed(bytes + pos + 1);
        break;
    case SVC_CONFIG_STRING:
        // The code byte and the two bytes of the index must be there; follow_quake2_level_file
        // counts on these three when it skips them.
        if (end - pos >= 3) {
            int32_t index = static_cast<int32_t>(read_le16(bytes + pos + 1));
            if (index < MAX_CONFIG_STRINGS) level.config_strings[index] = whole;
        }
        break;
    case SVC_SPAWN_BASELINE: {
        Reader r{bytes, length, pos + 1};
        uint32_t bits = 0;
        int32_t number = 0;
        if (read_entity_header(r, bits, number) && number > 0 && number < MAX_EDICTS) {
            // A baseline is coded as a delta from an all-zero entity. It is stored only when read
            // to its end, so a damaged one leaves the earlier one standing.
            EntityState base = read_entity_delta(r, EntityState(), number, bits);
            if (r.ok) level.baselines[static_cast<size_t>(number)] = base;
        }
        break;
    }
    case SVC_LAYOUT: level.layout = whole; break;
    case SVC_INVENTORY: level.inventory = whole; break;
    default: break;
    }
}

}  // namespace

// Gives `missed` when no block of frames lay in the span, though the sign-on has then already gone
// to the output. Trouble with memory, the input, the output or an interruption gives `failed`,
// possibly with part of the level written.
Quake2CutResult cut_quake2_level_file(const char* level_path, FILE* out_file, const SplitSettings& settings,
                                      int32_t protocol) {
    std::unique_ptr<CutWork> work(new (std::nothrow) CutWork);
    FILE* input = open_file_for_reading(level_path);
    if (work == nullptr || input == nullptr) {
        if (input != nullptr) std::fclose(input);
        return Quake2CutResult::failed;
    }
    LevelState& level = work->level;
    level.protocol = protocol;
    CutOutput out;
    out.file = out_file;
    // Holds until the first frame message, even one that does not read.
    bool sign_on = true;
    std::map<int32_t, std::string> sign_on_config;  // the config strings the sign-on gave
    bool has_clock = false;
    // The clock of the last block with a frame; blocks without one are judged by it.
    double clock = 0;
    // Turns true after the first kept block is written, not at its first frame.
    bool any_kept = false;
    // Frames were left out before the first kept one. When it stays false the span takes in the
    // level's start, and the client needs no rebuilt state.
    bool cut_before = false;
    // The server frames written: a kept frame that deltas from another one
    // is given anew against the last written.
    bool written[UPDATE_BACKUP] = {};
    // The number of the frame last written in each place, since the flag alone cannot tell two
    // frames of one place apart.
    int32_t written_frame[UPDATE_BACKUP] = {};
    int32_t last_written = -1;
    bool stopped = false;
    for (;;) {
        // A level can be a gigabyte: a stop is looked at before each block.
        if (interrupted()) {
            stopped = true;
            break;
        }
        uint8_t* bytes = work->block;
        size_t size = 0;
        if (!read_level_block(input, bytes, size)) break;

        // The block's messages: frames read (and given anew where they must
        // be), the rest taken as they are. The layout and inventory before
        // the block are those at the cut, should the span begin here.
        std::string layout = level.layout;
        std::string inventory = level.inventory;
        bool has_frame = false;
        bool block_kept = false;
        // The first frame of a block decides for the whole block; further frames in it follow that
        // choice whatever their own clock.
        bool decided = false;
        // The block's messages gathered again in order, to stand in for the input bytes when a
        // frame had to be given anew.
        std::string rebuilt;
        bool changed = false;
        size_t pos = 0;
        while (pos < size) {
            uint8_t code = bytes[pos];
            if (code == SVC_FRAME) {
                FrameMessage message;
                Frame frame;
                bool read = read_frame(level, bytes, size, pos, message, frame);
                if (!decided) {
                    has_frame = true;
                    has_clock = true;
                    // At ten frames a second, server frame 125 stands at 12.5 seconds.
                    clock = message.server_frame / SERVER_FRAMES_PER_SECOND;
                    block_kept = within_span(settings, clock);
                    decided = true;
                    sign_on = false;
                    if (!block_kept && !any_kept) cut_before = true;
                }
                // The frame is not stored, so later frames that delta from it do not read either
                // and are copied as they are too.
                if (!read) {
                    // Damage: what follows is copied as it is.
                    rebuilt.append(reinterpret_cast<const char*>(bytes + pos), size - pos);
                    pos = size;
                    break;
                }
                // Stored whether kept or not: a frame inside the span may delta from one before it
                // and can be given anew only if that one is known.
                level.frames[message.server_frame & (UPDATE_BACKUP - 1)] = frame;
                std::string original(reinterpret_cast<const char*>(bytes + pos), message.end - pos);
                if (block_kept) {
                    // Suppose frame 300 is the first one kept. If frame 301 deltas from 300 it is
                    // copied; if it deltas from 299, which was never written, it is given anew
                    // against 300.
                    bool from_written = message.delta_frame > 0 &&
                                        written[message.delta_frame & (UPDATE_BACKUP - 1)] &&
                                        written_frame[message.delta_frame & (UPDATE_BACKUP - 1)] == message.delta_frame;
                    // `any_kept` changes only after the block, so if the first kept block holds
                    // several frames, each of them is written whole.
                    if (!any_kept && cut_before) {
                        rebuilt += frame_against(message, frame, nullptr, level);
                        changed = true;
                    } else if (message.delta_frame > 0 && !from_written) {
                        const Frame* from = last_written >= 0 ? &level.frames[last_written & (UPDATE_BACKUP - 1)] : nullptr;
                        // The current frame is already in the ring and may have taken the place of
                        // the last written one; the number shows this, and the frame is then
                        // written whole.
                        if (from != nullptr && (!from->valid || from->server_frame != last_written)) from = nullptr;
                        rebuilt += frame_against(message, frame, from, level);
                        changed = true;
                    } else {
                        rebuilt += original;
                    }
                    // Noted after the frame was coded, so that it cannot be picked as its own
                    // source.
                    written[message.server_frame & (UPDATE_BACKUP - 1)] = true;
                    written_frame[message.server_frame & (UPDATE_BACKUP - 1)] = message.server_frame;
                    last_written = message.server_frame;
                } else {
                    rebuilt += original;
                }
                pos = message.end;
                continue;
            }
            int64_t end = quake2_listing_message_end(bytes, size, pos, level.protocol);
            // No message end was found past this position, so the rest of the block cannot be
            // divided and is copied unread.
            if (end <= static_cast<int64_t>(pos)) {
                rebuilt.append(reinterpret_cast<const char*>(bytes + pos), size - pos);
                pos = size;
                break;
            }
            // Done for blocks outside the span as well: the config strings, baselines, layout and
            // inventory must be current when the cut begins.
            take_message(level, bytes, size, pos, static_cast<size_t>(end));
            rebuilt.append(reinterpret_cast<const char*>(bytes + pos), static_cast<size_t>(end) - pos);
            pos = static_cast<size_t>(end);
        }
        if (sign_on) {
            // Before the first frame: the sign-on, as it is.
            sign_on_config = level.config_strings;
            put_block(out, std::string(reinterpret_cast<const char*>(bytes), size));
            continue;
        }
        // A block without a frame shares the fate of the frame before it, and is dropped until a
        // block with a frame has been kept.
        if (!has_frame) block_kept = has_clock && within_span(settings, clock) && any_kept;
        if (!block_kept) continue;
        if (!any_kept && cut_before) {
            // The state at the cut, then the frame whole.
            std::vector<std::string> config;
            // The client already has the strings of the sign-on, so those that are new or differ
            // from it are sent. They go ahead of the frame, which may refer to them.
            for (const auto& [index, message] : level.config_strings) {
                auto given = sign_on_config.find(index);
                if (given == sign_on_config.end() || given->second != message) config.push_back(message);
            }
            put_in_blocks(out, config);
            // The layout and inventory go in the frame's block when they fit.
            if (rebuilt.size() + layout.size() + inventory.size() <= static_cast<size_t>(GAME_MAX_MESSAGE)) {
                // A frame of 900 bytes with a layout of 300 and an inventory of 150 makes 1350 and
                // fits in one block.
                put_block(out, rebuilt + layout + inventory);
            } else {
                put_block(out, rebuilt);
                put_in_blocks(out, {layout, inventory});
            }
        } else {
            // A block in which no frame was given anew goes out byte for byte from the input.
            put_block(out, changed ? rebuilt : std::string(reinterpret_cast<const char*>(bytes), size));
        }
        any_kept = true;
    }
    // Asked before the file is closed. A read error ends the loop just as the end of the file
    // does, and this is what tells them apart.
    bool failed = std::ferror(input) != 0;
    std::fclose(input);
    // Standing first in the condition, finish runs on the output whatever the other two flags say.
    if (!finish(out) || failed || stopped) return Quake2CutResult::failed;
    return any_kept ? Quake2CutResult::written : Quake2CutResult::missed;
}

namespace {

void describe_entity(std::string& out, const EntityState& e) {
    // Room enough: 21 numbers of at most 11 characters, a separator after each and the zero byte
    // come to 253.
    char text[320];
    std::snprintf(text, sizeof text, "%d:%u,%u,%u,%u/%u/%u/%u/%u/%d,%d,%d/%d,%d,%d/%d,%d,%d/%u/%u/%u;", e.number,
                  e.model[0], e.model[1], e.model[2], e.model[3], e.frame, e.skin, e.effects, e.renderfx, e.origin[0],
                  e.origin[1], e.origin[2], e.angles[0], e.angles[1], e.angles[2], e.old_origin[0], e.old_origin[1],
                  e.old_origin[2], e.sound, e.event, e.solid);
    out += text;
}

}  // namespace

// Gives one text for each frame from `from` to `to`, in seconds, both ends included. The result is
// also empty when the file does not open, so an empty list does not prove that the span held no
// frame.
std::vector<std::string> follow_quake2_level_file(const char* level_path, int32_t protocol, double from, double to) {
    std::vector<std::string> states;
    std::unique_ptr<CutWork> work(new (std::nothrow) CutWork);
    FILE* input = open_file_for_reading(level_path);
    if (work == nullptr || input == nullptr) {
        if (input != nullptr) std::fclose(input);
        return states;
    }
    LevelState& level = work->level;
    level.protocol = protocol;
    for (;;) {
        uint8_t* bytes = work->block;
        size_t size = 0;
        if (!read_level_block(input, bytes, size)) break;
        // The state of each frame as the block leaves it.
        std::vector<Frame> shown;
        for (size_t pos = 0; pos < size;) {
            if (bytes[pos] == SVC_FRAME) {
                FrameMessage message;
                Frame frame;
                // Damage gives up the rest of this block; reading goes on with the next one.
                if (!read_frame(level, bytes, size, pos, message, frame)) break;
                level.frames[message.server_frame & (UPDATE_BACKUP - 1)] = frame;
                pos = message.end;
                double clock = message.server_frame / SERVER_FRAMES_PER_SECOND;
                // Tenths of a second have no exact binary form, so the slack keeps a frame that
                // lies right on a bound.
                if (clock >= from - SPAN_SLACK && clock <= to + SPAN_SLACK) shown.push_back(frame);
                continue;
            }
            int64_t end = quake2_listing_message_end(bytes, size, pos, level.protocol);
            if (end <= static_cast<int64_t>(pos)) break;
            take_message(level, bytes, size, pos, static_cast<size_t>(end));
            pos = static_cast<size_t>(end);
        }
        // Made after the whole block was taken in, so config strings, a layout or an inventory
        // that follow a frame in its block show in its text. Frames sharing a block share these
        // parts.
        for (const Frame& frame : shown) {
            // Numbers appended one by one: the concatenations some
            // compilers warn of stay out.
            std::string state = "frame ";
            state += std::to_string(frame.server_frame);
            state += "\nplayer";
            for (int32_t v : frame.player.values) {
                state += ' ';
                state += std::to_string(v);
            }
            state += "\nstats";
            for (int32_t v : frame.player.stats) {
                state += ' ';
                state += std::to_string(v);
            }
            state += "\nentities ";
            for (const EntityState& e : frame.entities) describe_entity(state, e);
            state += "\nconfig ";
            for (const auto& [index, text] : level.config_strings) {
                state += std::to_string(index);
                state += '=';
                // Appends from position 3 to the end, leaving out the code byte and the index,
                // which was just written as a number.
                state.append(text, 3);
                state += ';';
            }
            state += "\nlayout ";
            state += level.layout;
            state += "\ninventory ";
            state += level.inventory;
            states.push_back(std::move(state));
        }
    }
    std::fclose(input);
    return states;
}
