#include "quake/dz_demo.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/bytes.h"
#include "quake/quake_messages.h"

namespace {

// Entity numbers of protocol 666; the encoding's baselines of protocol 15
// count on modulo the old limit of 1024.
constexpr int32_t DZ_MAX_ENTITIES = 32768;
constexpr int32_t DZ_OLD_MAX_ENTITIES = 1024;
constexpr int32_t PAGE_ENTITIES = 256;
constexpr int32_t PAGES = DZ_MAX_ENTITIES / PAGE_ENTITIES;

// The encoding's own codes, beside the server messages it keeps.
constexpr uint8_t DZ_RAW_UNIT = 0xFF;
constexpr uint8_t DZ_LONG_TIME = 35;    // a time step of 32 bits
constexpr uint8_t DZ_NEHAHRA_HIDE = 36;  // Nehahra's hide-picture, a text
constexpr uint8_t DZ_SHOW_PICTURE = 38;  // Nehahra's show-picture, sent as 35
constexpr uint8_t NEHAHRA_SHOW_PICTURE = 35;
constexpr uint8_t DZ_UPDATE_FRAME = 0x30;        // with the low 3 bits: a frame's entity differences
constexpr uint8_t DZ_UPDATE_FORCE = 0x31;        // forced fields of entities below 1024
constexpr uint8_t DZ_UPDATE_FORCE_LARGE = 0x32;  // and of any entity
constexpr uint8_t DZ_CLIENT_DATA = 0x40;         // with the low 4 bits: client data differences
constexpr uint8_t DZ_CLIENT_FORCE = 0x50;
constexpr uint8_t DZ_SOUND = 0x38;        // with the sound's flags in the low 3 bits
constexpr uint8_t DZ_SOUND_LARGE = 0x60;  // with the large-number bits inverted in bits 3 and 4

// Entity differences: which fields follow, in this order.
enum DzEntityBit : uint32_t {
    DE_ORIGIN3 = 1u << 0,  // a step of the origin's change, a char
    DE_ORIGIN2 = 1u << 1,
    DE_ORIGIN1 = 1u << 2,
    DE_ANGLE1 = 1u << 3,
    DE_ANGLE2 = 1u << 4,
    DE_ANGLE3 = 1u << 5,
    DE_FRAME_NEXT = 1u << 6,  // no field: the frame after
    DE_MOREBITS = 1u << 7,
    DE_FRAME = 1u << 8,
    DE_ORIGIN1_SET = 1u << 9,  // the coordinate itself, a short
    DE_ORIGIN2_SET = 1u << 10,
    DE_ORIGIN3_SET = 1u << 11,
    DE_EFFECTS = 1u << 12,
    DE_MODEL = 1u << 13,
    DE_NOLERP = 1u << 14,  // no field: the no-lerp bit turns over
    DE_MOREBITS2 = 1u << 15,
    DE_COLORMAP = 1u << 16,
    DE_SKIN = 1u << 17,
    DE_ALPHA = 1u << 18,  // protocol 15: Nehahra's alpha, a float
    DE_SCALE = 1u << 19,  // protocol 15: Nehahra's full-bright byte
    DE_LERPFINISH = 1u << 20,
    DE_MODEL2 = 1u << 21,
    DE_FRAME_SET = 1u << 22,  // the frame itself, a short
};

// Fields sent though equal to the baseline (the encoder's "force" bits),
// kept per entity. The low 10 bits of the message carry the entity.
enum DzForceBit : uint32_t {
    FE_ORIGIN2 = 1u << 10,
    FE_ANGLE1 = 1u << 11,
    FE_ANGLE2 = 1u << 12,
    FE_ANGLE3 = 1u << 13,
    FE_FRAME = 1u << 14,
    FE_MOREBITS = 1u << 15,
    FE_ORIGIN1 = 1u << 16,
    FE_ORIGIN3 = 1u << 17,
    FE_MODEL = 1u << 18,
    FE_COLORMAP = 1u << 19,
    FE_SKIN = 1u << 20,
    FE_EFFECTS = 1u << 21,
    FE_LONGENTITY = 1u << 22,
    FE_TRANS = 1u << 23,  // protocol 15; in the others the next byte's announcement
    FE_ALPHA = 1u << 24,
    FE_SCALE = 1u << 25,
    FE_LERPFINISH = 1u << 26,
    FE_MODEL2 = 1u << 27,
    FE_FRAME2 = 1u << 28,
};

// Client data differences, in the order their fields follow.
enum DzClientBit : uint64_t {
    DC_VELOCITY3 = 1ull << 0,
    DC_VELOCITY1 = 1ull << 1,
    DC_VELOCITY2 = 1ull << 2,
    DC_MOREBITS = 1ull << 3,
    DC_WEAPONFRAME = 1ull << 8,
    DC_ONGROUND = 1ull << 9,
    DC_PUNCH1 = 1ull << 10,
    DC_AMMO = 1ull << 11,
    DC_HEALTH = 1ull << 12,
    DC_ITEMS = 1ull << 13,
    DC_ARMOR = 1ull << 14,
    DC_MOREBITS1 = 1ull << 15,
    DC_IDEALPITCH = 1ull << 16,
    DC_SHELLS = 1ull << 17,
    DC_NAILS = 1ull << 18,
    DC_ROCKETS = 1ull << 19,
    DC_WEAPON = 1ull << 20,
    DC_ACTIVEWEAPON = 1ull << 21,
    DC_INWATER = 1ull << 22,
    DC_MOREBITS2 = 1ull << 23,
    DC_VIEWHEIGHT = 1ull << 24,
    DC_CELLS = 1ull << 25,
    DC_PUNCH2 = 1ull << 26,
    DC_PUNCH3 = 1ull << 27,
    DC_NOITEMS = 1ull << 28,
    DC_WEAPONFRAME_SET = 1ull << 29,
    DC_AMMO_SET = 1ull << 30,
    DC_MOREBITS3 = 1ull << 31,
    DC_ARMOR_SET = 1ull << 32,
    DC_SHELLS_SET = 1ull << 33,
    DC_NAILS_SET = 1ull << 34,
    DC_ROCKETS_SET = 1ull << 35,
    DC_WEAPON_SET = 1ull << 36,
    DC_CELLS_SET = 1ull << 37,
    DC_WEAPONALPHA = 1ull << 38,
};

// Client data fields sent though at their default.
enum DzClientForceBit : uint32_t {
    FC_VELOCITY1 = 1u << 0,
    FC_VELOCITY2 = 1u << 1,
    FC_VELOCITY3 = 1u << 2,
    FC_MOREBITS = 1u << 3,
    FC_PUNCH1 = 1u << 8,
    FC_PUNCH2 = 1u << 9,
    FC_PUNCH3 = 1u << 10,
    FC_VIEWHEIGHT = 1u << 11,
    FC_IDEALPITCH = 1u << 12,
    FC_WEAPONFRAME = 1u << 13,
    FC_ARMOR = 1u << 14,
    FC_WEAPON = 1u << 15,
};

// A baseline's fields in the encoding (codes 22 and 42).
enum DzBaselineBit : uint32_t {
    DB_MOREBITS = 1u << 0,
    DB_FRAME = 1u << 2,
    DB_COLORMAP = 1u << 3,
    DB_SKIN = 1u << 4,
    DB_ORIGIN = 1u << 5,
    DB_ANGLE2 = 1u << 6,
    DB_ANGLE1_3 = 1u << 7,
    DB_LARGEENTITY = 1u << 8,  // a code-22 baseline sent as 42 for its entity number
    DB_LARGEMODEL = 1u << 9,
    DB_LARGEFRAME = 1u << 10,
    DB_ALPHA = 1u << 11,
};

// The sizes of the messages the encoding keeps as they stand, by code
// (0: not one of them). These are the encoder's sizes, which for fog (41)
// is one byte short of the engines': the byte left over is read as the
// next message's code by both sides alike.
constexpr uint8_t kept_size(uint8_t code) {
    switch (code) {
        case QUAKE_SVC_NOP:
        case QUAKE_SVC_DISCONNECT:
        case 21:  // the spawn-binary code of old
        case QUAKE_SVC_KILLED_MONSTER:
        case QUAKE_SVC_FOUND_SECRET:
        case QUAKE_SVC_INTERMISSION:
        case QUAKE_SVC_SELL_SCREEN: return 1;
        case QUAKE_SVC_UPDATE_STAT: return 6;
        case QUAKE_SVC_VERSION: return 5;
        case QUAKE_SVC_SET_VIEW:
        case QUAKE_SVC_STOP_SOUND:
        case QUAKE_SVC_UPDATE_COLORS:
        case QUAKE_SVC_CD_TRACK: return 3;
        case QUAKE_SVC_SET_ANGLE:
        case QUAKE_SVC_UPDATE_FRAGS: return 4;
        case QUAKE_SVC_PARTICLE: return 12;
        case QUAKE_SVC_DAMAGE: return 9;
        case QUAKE_SVC_SPAWN_STATIC: return 14;
        case QUAKE_SVC_SET_PAUSE:
        case QUAKE_SVC_SIGNON_NUM: return 2;
        case QUAKE_SVC_SPAWN_STATIC_SOUND: return 10;
        case QUAKE_SVC_FOG: return 6;
        case QUAKE_SVC_SPAWN_STATIC_SOUND2: return 11;
        default: return 0;
    }
}

// A temp entity's size with its code and type, by type, as the encoder
// counts it; type 17 (Nehahra's) is a text and 15 more bytes.
constexpr uint8_t TEMP_ENTITY_SIZES[] = {8, 8, 8, 8, 8, 16, 16, 8, 8, 16, 8, 8, 10, 16, 8, 8, 14};
constexpr uint8_t NEHAHRA_TEMP_ENTITY = 17;

struct Entity {
    int16_t model = 0;
    int16_t frame = 0;
    uint8_t colormap = 0;
    uint8_t skin = 0;
    uint8_t effects = 0;
    uint8_t angle[3] = {};
    uint8_t nolerp = 0;
    uint8_t active = 0;      // its differences come in the frame's messages
    uint8_t fullbright = 0;  // protocol 15: Nehahra's
    uint8_t alpha = 0;
    uint8_t scale = 0;
    uint8_t lerpfinish = 0;
    int32_t origin[3] = {};
    int32_t step[3] = {};  // the origin's change in the last frame, which the next repeats
    int32_t force = 0;
    uint32_t nehahra_alpha = 0;  // a float's bits
};

// An entity's baseline, its values in the frame before and in this one,
// side by side: a frame reads all three of each entity it holds.
struct EntitySlot {
    Entity base;
    Entity old;
    Entity now;
};
struct EntityPage {
    EntitySlot slots[PAGE_ENTITIES];
};

struct ClientData {
    uint8_t viewheight = 22;
    uint8_t idealpitch = 0;
    uint8_t punch[3] = {};
    uint8_t velocity[3] = {};
    uint32_t items = 0x4001;
    bool onground = false;
    bool inwater = false;
    bool noitems = false;
    int16_t weaponframe = 0;
    int16_t armor = 0;
    int16_t weapon = 0;
    uint16_t health = 0;
    int16_t ammo = 0;
    int16_t shells = 0;
    int16_t nails = 0;
    int16_t rockets = 0;
    int16_t cells = 0;
    uint8_t activeweapon = 0;
    uint8_t weaponalpha = 0;
    int32_t force = 0;
};

// The stream bytes of one unit, read with every length checked: a read
// past the end gives zeros and marks the reader cut.
struct UnitReader {
    const uint8_t* bytes;
    size_t size;
    size_t pos;
    bool cut;

    bool has(size_t n) {
        if (n > size - pos) {
            cut = true;
            pos = size;
            return false;
        }
        return true;
    }
    uint8_t peek() { return pos < size ? bytes[pos] : 0; }
    uint8_t u8() { return has(1) ? bytes[pos++] : 0; }
    uint16_t u16() {
        if (!has(2)) return 0;
        uint16_t v = read_le16(bytes + pos);
        pos += 2;
        return v;
    }
    int16_t s16() { return static_cast<int16_t>(u16()); }
    uint32_t u32() {
        if (!has(4)) return 0;
        uint32_t v = read_le32(bytes + pos);
        pos += 4;
        return v;
    }
};

// The rebuilt block: a write past its capacity marks it overflowed.
struct BlockWriter {
    uint8_t* bytes;
    size_t capacity;
    size_t size;
    bool overflow;

    void put(uint8_t v) {
        if (size < capacity) {
            bytes[size++] = v;
        } else {
            overflow = true;
        }
    }
    void put16(uint32_t v) {
        put(static_cast<uint8_t>(v));
        put(static_cast<uint8_t>(v >> 8));
    }
    void put32(uint32_t v) {
        put16(v);
        put16(v >> 16);
    }
    void copy(const uint8_t* from, size_t n) {
        if (n > capacity - size) {
            overflow = true;
            return;
        }
        std::memcpy(bytes + size, from, n);
        size += n;
    }
};

uint32_t float_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Sums and differences of the entities' state wrap around as the
// encoder's 32-bit integers do: a hostile stream can drive them anywhere.
int32_t wrapping_sum(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrapping_difference(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// A byte read as a signed step added to `value`.
int32_t stepped(uint8_t step, int32_t value) {
    return wrapping_sum(value, static_cast<int8_t>(step));
}

}  // namespace

struct DzDemoState {
    std::unique_ptr<EntityPage> pages[PAGES];
    int32_t link[DZ_MAX_ENTITIES];  // the frame's entities, a list in entity order from link[0]
    ClientData client_old;
    uint32_t camera[3];
    uint32_t clock;  // the time, in the demo's float bits' place: the encoder's running sum
    int32_t protocol;
    int32_t baseline_entity;  // the last code-22 baseline's entity, which the next counts from
    bool first_line_done;
    bool baseline_seen;  // a baseline in this block: every entity takes its baseline after it
};

namespace {

const Entity NO_ENTITY{};

EntityPage* new_page(DzDemoState& s, int32_t entity) {
    std::unique_ptr<EntityPage>& page = s.pages[entity / PAGE_ENTITIES];
    page.reset(new (std::nothrow) EntityPage);
    return page.get();
}

// The three records of an entity; false only when out of memory.
struct EntityRecords {
    Entity* base;
    Entity* old;
    Entity* now;
};
inline bool records(DzDemoState& s, int32_t entity, EntityRecords& r) {
    EntityPage* page = s.pages[entity / PAGE_ENTITIES].get();
    if (page == nullptr && (page = new_page(s, entity)) == nullptr) return false;
    EntitySlot& slot = page->slots[entity % PAGE_ENTITIES];
    r = {&slot.base, &slot.old, &slot.now};
    return true;
}

const Entity& current(const DzDemoState& s, int32_t entity) {
    const std::unique_ptr<EntityPage>& page = s.pages[entity / PAGE_ENTITIES];
    return page == nullptr ? NO_ENTITY : page->slots[entity % PAGE_ENTITIES].now;
}

struct Unit {
    DzDemoState& s;
    UnitReader in;
    BlockWriter out;
    const char* problem = nullptr;

    bool damaged(const char* why) {
        if (problem == nullptr) problem = why;
        return false;
    }
};

bool copy_text(Unit& u) {
    size_t end = 0;
    if (!find_text_end(u.in.bytes, u.in.size, u.in.pos, end)) {
        u.in.cut = true;
        return u.damaged("a text runs past its block");
    }
    u.out.copy(u.in.bytes + u.in.pos, end + 1 - u.in.pos);
    u.in.pos = end + 1;
    return true;
}

bool copy_bytes(Unit& u, size_t n) {
    if (!u.in.has(n)) return u.damaged("a message runs past its block");
    u.out.copy(u.in.bytes + u.in.pos, n);
    u.in.pos += n;
    return true;
}

bool rebuild_time(Unit& u, bool long_step) {
    u.in.pos++;
    uint32_t step = long_step ? u.in.u32() : u.in.u16();
    u.s.clock += step;
    u.out.put(QUAKE_SVC_TIME);
    u.out.put32(u.s.clock);
    return true;
}

bool rebuild_sound(Unit& u) {
    uint8_t code = u.in.u8();
    uint8_t flags;
    if (code > QUAKE_SVC_SOUND) {
        // The large-number bits are inverted, so that the older code with
        // the flags in its low bits still means what it did.
        flags = code & 0x07;
        if (!(code & QUAKE_SND_LARGEENTITY)) flags |= QUAKE_SND_LARGEENTITY;
        if (!(code & QUAKE_SND_LARGESOUND)) flags |= QUAKE_SND_LARGESOUND;
    } else {
        flags = u.in.u8();
    }
    u.out.put(QUAKE_SVC_SOUND);
    u.out.put(flags);
    if (flags & QUAKE_SND_VOLUME) u.out.put(u.in.u8());
    if (flags & QUAKE_SND_ATTENUATION) u.out.put(u.in.u8());
    uint32_t entity;
    if (flags & QUAKE_SND_LARGEENTITY) {
        int16_t number = u.in.s16();
        entity = static_cast<uint32_t>(static_cast<int32_t>(number));
        u.out.put16(static_cast<uint16_t>(number));
        u.out.put(u.in.u8());
    } else {
        // The channel is sent as 2 minus itself, modulo 8.
        uint16_t both = u.in.u16();
        uint16_t channel = both & 7;
        both = static_cast<uint16_t>((both & 0xFFF8) + ((2 - channel) & 7));
        entity = both >> 3;
        u.out.put16(both);
    }
    if (flags & QUAKE_SND_LARGESOUND) {
        u.out.put16(u.in.u16());
    } else {
        u.out.put(u.in.u8());
    }
    // The origin comes as its difference from the entity's; without an
    // entity of the demo's range it does not come at all, as the encoder
    // wrote it.
    if (entity < static_cast<uint32_t>(DZ_MAX_ENTITIES)) {
        const Entity& e = current(u.s, static_cast<int32_t>(entity));
        for (int axis = 0; axis < 3; ++axis) {
            u.out.put16(static_cast<uint32_t>(wrapping_sum(u.in.s16(), e.origin[axis])));
        }
    }
    return !u.in.cut || u.damaged("a sound runs past its block");
}

bool rebuild_server_info(Unit& u) {
    QuakeServerInfo info;
    QuakeWalkStop stop = read_quake_server_info(u.in.bytes, u.in.size, u.in.pos, info);
    if (stop == QUAKE_WALK_UNKNOWN_PROTOCOL) return u.damaged("a server info of an unknown protocol");
    if (stop != QUAKE_WALK_AT_END) return u.damaged("a server info runs past its block");
    u.s.protocol = info.protocol;
    u.s.baseline_entity = 0;
    return copy_bytes(u, info.end - u.in.pos);
}

bool rebuild_baseline(Unit& u) {
    uint8_t code = u.in.u8();
    int32_t entity;
    uint32_t fields;
    uint8_t bits = 0;
    if (code == QUAKE_SVC_SPAWN_BASELINE2) {
        entity = u.in.s16();
        fields = u.in.u8();
        if (fields & DB_MOREBITS) fields |= static_cast<uint32_t>(u.in.u8()) << 8;
        if (fields & DB_LARGEMODEL) bits |= QUAKE_B_LARGEMODEL;
        if (fields & DB_LARGEFRAME) bits |= QUAKE_B_LARGEFRAME;
        if (fields & DB_ALPHA) bits |= QUAKE_B_ALPHA;
    } else {
        // The entity comes as its distance from the last baseline's, in
        // the low 10 bits; the fields in the high byte.
        int32_t both = u.in.s16();
        u.s.baseline_entity = (u.s.baseline_entity + (both & (DZ_OLD_MAX_ENTITIES - 1))) % DZ_OLD_MAX_ENTITIES;
        entity = u.s.baseline_entity;
        fields = static_cast<uint32_t>(both >> 8);
    }
    if (entity < 0 || entity >= DZ_MAX_ENTITIES) return u.damaged("a baseline of an entity out of range");
    Entity e;
    e.model = (bits & QUAKE_B_LARGEMODEL) ? u.in.s16() : u.in.u8();
    if (fields & DB_FRAME) e.frame = (bits & QUAKE_B_LARGEFRAME) ? u.in.s16() : u.in.u8();
    if (fields & DB_COLORMAP) e.colormap = u.in.u8();
    if (fields & DB_SKIN) e.skin = u.in.u8();
    if (fields & DB_ORIGIN) {
        for (int32_t& axis : e.origin) axis = u.in.s16();
    }
    if (fields & DB_ANGLE2) e.angle[1] = u.in.u8();
    if (fields & DB_ANGLE1_3) {
        e.angle[0] = u.in.u8();
        e.angle[2] = u.in.u8();
    }
    if (bits & QUAKE_B_ALPHA) e.alpha = u.in.u8();
    if (u.in.cut) return u.damaged("a baseline runs past its block");
    if (fields & DB_LARGEENTITY) code = QUAKE_SVC_SPAWN_BASELINE;
    u.out.put(code);
    u.out.put16(static_cast<uint32_t>(entity));
    if (code == QUAKE_SVC_SPAWN_BASELINE2) u.out.put(bits);
    if (bits & QUAKE_B_LARGEMODEL) {
        u.out.put16(static_cast<uint16_t>(e.model));
    } else {
        u.out.put(static_cast<uint8_t>(e.model));
    }
    if (bits & QUAKE_B_LARGEFRAME) {
        u.out.put16(static_cast<uint16_t>(e.frame));
    } else {
        u.out.put(static_cast<uint8_t>(e.frame));
    }
    u.out.put(e.colormap);
    u.out.put(e.skin);
    for (int axis = 0; axis < 3; ++axis) {
        u.out.put16(static_cast<uint32_t>(e.origin[axis]));
        u.out.put(e.angle[axis]);
    }
    if (bits & QUAKE_B_ALPHA) u.out.put(e.alpha);
    EntityRecords r;
    if (!records(u.s, entity, r)) return u.damaged("no memory for the entities");
    *r.base = e;
    u.s.baseline_seen = true;
    return true;
}

bool rebuild_temp_entity(Unit& u) {
    if (!u.in.has(2)) return u.damaged("a temp entity runs past its block");
    uint8_t type = u.in.bytes[u.in.pos + 1];
    if (type == NEHAHRA_TEMP_ENTITY) {
        size_t end = 0;
        if (!find_text_end(u.in.bytes, u.in.size, u.in.pos + 2, end)) return u.damaged("a text runs past its block");
        return copy_bytes(u, end - u.in.pos - 2 + 17);
    }
    if (type >= sizeof TEMP_ENTITY_SIZES) return u.damaged("a temp entity of an unknown type");
    return copy_bytes(u, TEMP_ENTITY_SIZES[type]);
}

// A one-byte field of client data after a difference: the byte is a step.
uint8_t client_step(UnitReader& in, uint8_t old) {
    return static_cast<uint8_t>(stepped(in.u8(), old));
}

// A field of client data that protocol 666 may widen to two bytes: a
// short when `set`, otherwise a step from the old value, kept within a
// byte while the old value is.
int16_t client_wide_step(UnitReader& in, uint64_t mask, uint64_t step_bit, uint64_t set_bit, int16_t old) {
    if (mask & set_bit) return in.s16();
    if (!(mask & step_bit)) return old;
    int32_t value = stepped(in.u8(), old);
    if (old & 0xFF00) return static_cast<int16_t>(value);
    return static_cast<uint8_t>(value);
}

bool rebuild_client_data(Unit& u) {
    ClientData& old = u.s.client_old;
    ClientData now = old;
    UnitReader& in = u.in;
    uint64_t mask = in.u8();
    if (mask & DC_MOREBITS) mask += static_cast<uint64_t>(in.u8()) << 8;
    if (mask & DC_MOREBITS1) mask += static_cast<uint64_t>(in.u8()) << 16;
    if (mask & DC_MOREBITS2) mask += static_cast<uint64_t>(in.u8()) << 24;
    if (mask & DC_MOREBITS3) mask += static_cast<uint64_t>(in.u8()) << 32;
    if (mask & DC_VELOCITY3) now.velocity[2] = client_step(in, old.velocity[2]);
    if (mask & DC_VELOCITY1) now.velocity[0] = client_step(in, old.velocity[0]);
    if (mask & DC_VELOCITY2) now.velocity[1] = client_step(in, old.velocity[1]);
    now.weaponframe = client_wide_step(in, mask, DC_WEAPONFRAME, DC_WEAPONFRAME_SET, old.weaponframe);
    if (mask & DC_ONGROUND) now.onground = !old.onground;
    if (mask & DC_PUNCH1) now.punch[0] = client_step(in, old.punch[0]);
    now.ammo = client_wide_step(in, mask, DC_AMMO, DC_AMMO_SET, old.ammo);
    if (mask & DC_HEALTH) now.health = static_cast<uint16_t>(now.health + in.u16());
    if (mask & DC_ITEMS) now.items ^= in.u32();
    now.armor = client_wide_step(in, mask, DC_ARMOR, DC_ARMOR_SET, old.armor);
    if (mask & DC_IDEALPITCH) now.idealpitch = client_step(in, old.idealpitch);
    now.shells = client_wide_step(in, mask, DC_SHELLS, DC_SHELLS_SET, old.shells);
    now.nails = client_wide_step(in, mask, DC_NAILS, DC_NAILS_SET, old.nails);
    now.rockets = client_wide_step(in, mask, DC_ROCKETS, DC_ROCKETS_SET, old.rockets);
    now.weapon = client_wide_step(in, mask, DC_WEAPON, DC_WEAPON_SET, old.weapon);
    if (mask & DC_ACTIVEWEAPON) now.activeweapon = client_step(in, old.activeweapon);
    if (mask & DC_INWATER) now.inwater = !old.inwater;
    if (mask & DC_VIEWHEIGHT) now.viewheight = client_step(in, old.viewheight);
    now.cells = client_wide_step(in, mask, DC_CELLS, DC_CELLS_SET, old.cells);
    if (mask & DC_PUNCH2) now.punch[1] = client_step(in, old.punch[1]);
    if (mask & DC_PUNCH3) now.punch[2] = client_step(in, old.punch[2]);
    if (mask & DC_NOITEMS) now.noitems = !old.noitems;
    if (mask & DC_WEAPONALPHA) now.weaponalpha = client_step(in, old.weaponalpha);
    if (in.pos < in.size && (in.peek() & 0xF0) == DZ_CLIENT_FORCE) {
        uint32_t force = in.u8();
        if (force & FC_MOREBITS) force |= static_cast<uint32_t>(in.u8()) << 8;
        now.force ^= static_cast<int32_t>(force & 0xFF07);
    }
    if (in.cut) return u.damaged("client data runs past its block");

    // The message as the engine sends it: a field is sent when it differs
    // from the engine's default or the encoder marked it sent anyway.
    uint8_t fields[48];
    size_t n = 0;
    uint32_t bits = now.noitems ? 0u : static_cast<uint32_t>(QUAKE_SU_ITEMS);
    auto field = [&](uint8_t value, uint8_t preset, uint32_t bit, uint32_t force_bit) {
        if (value != preset || (now.force & static_cast<int32_t>(force_bit))) {
            bits |= bit;
            fields[n++] = value;
        }
    };
    auto high = [&](int16_t value, uint32_t bit) {
        if ((value >> 8) != 0) {
            bits |= bit;
            fields[n++] = static_cast<uint8_t>(value >> 8);
        }
    };
    field(now.viewheight, 22, QUAKE_SU_VIEWHEIGHT, FC_VIEWHEIGHT);
    field(now.idealpitch, 0, QUAKE_SU_IDEALPITCH, FC_IDEALPITCH);
    field(now.punch[0], 0, QUAKE_SU_PUNCH1, FC_PUNCH1);
    field(now.velocity[0], 0, QUAKE_SU_VELOCITY1, FC_VELOCITY1);
    field(now.punch[1], 0, QUAKE_SU_PUNCH2, FC_PUNCH2);
    field(now.velocity[1], 0, QUAKE_SU_VELOCITY2, FC_VELOCITY2);
    field(now.punch[2], 0, QUAKE_SU_PUNCH3, FC_PUNCH3);
    field(now.velocity[2], 0, QUAKE_SU_VELOCITY3, FC_VELOCITY3);
    write_le32(fields + n, now.items);
    n += 4;
    if (now.onground) bits |= QUAKE_SU_ONGROUND;
    if (now.inwater) bits |= QUAKE_SU_INWATER;
    field(static_cast<uint8_t>(now.weaponframe), 0, QUAKE_SU_WEAPONFRAME, FC_WEAPONFRAME);
    field(static_cast<uint8_t>(now.armor), 0, QUAKE_SU_ARMOR, FC_ARMOR);
    field(static_cast<uint8_t>(now.weapon), 0, QUAKE_SU_WEAPON, FC_WEAPON);
    fields[n++] = static_cast<uint8_t>(now.health);
    fields[n++] = static_cast<uint8_t>(now.health >> 8);
    fields[n++] = static_cast<uint8_t>(now.ammo);
    fields[n++] = static_cast<uint8_t>(now.shells);
    fields[n++] = static_cast<uint8_t>(now.nails);
    fields[n++] = static_cast<uint8_t>(now.rockets);
    fields[n++] = static_cast<uint8_t>(now.cells);
    fields[n++] = now.activeweapon;
    high(now.weapon, QUAKE_SU_WEAPON2);
    high(now.armor, QUAKE_SU_ARMOR2);
    high(now.ammo, QUAKE_SU_AMMO2);
    high(now.shells, QUAKE_SU_SHELLS2);
    high(now.nails, QUAKE_SU_NAILS2);
    high(now.rockets, QUAKE_SU_ROCKETS2);
    high(now.cells, QUAKE_SU_CELLS2);
    high(now.weaponframe, QUAKE_SU_WEAPONFRAME2);
    if (now.weaponalpha != old.weaponalpha) {
        bits |= QUAKE_SU_WEAPONALPHA;
        fields[n++] = now.weaponalpha;
    }
    if (bits & 0xFF000000u) bits |= QUAKE_SU_EXTEND2;
    if (bits & 0xFFFF0000u) bits |= QUAKE_SU_EXTEND1;
    u.out.put(QUAKE_SVC_CLIENT_DATA);
    u.out.put16(bits);
    if (bits & QUAKE_SU_EXTEND1) u.out.put(static_cast<uint8_t>(bits >> 16));
    if (bits & QUAKE_SU_EXTEND2) u.out.put(static_cast<uint8_t>(bits >> 24));
    u.out.copy(fields, n);
    old = now;
    return true;
}

// The force list after a frame's differences: entity and bits in a short,
// with more bytes as its bits announce.
bool read_forces(Unit& u, bool large) {
    UnitReader& in = u.in;
    in.pos++;
    bool extended = u.s.protocol != QUAKE_PROTOCOL_ID;
    for (;;) {
        uint64_t mask = in.u16();
        if (in.cut) return u.damaged("an entity force list runs past its block");
        if (mask == 0) return true;
        int32_t entity;
        uint32_t force;
        if (!large) {
            if (mask & FE_MOREBITS) mask |= static_cast<uint64_t>(in.u8()) << 16;
            if (extended && (mask & FE_TRANS)) mask |= static_cast<uint64_t>(in.u8()) << 24;
            entity = static_cast<int32_t>(mask & (DZ_OLD_MAX_ENTITIES - 1));
            force = static_cast<uint32_t>(mask & 0xFFFFFC00u);
        } else {
            mask |= static_cast<uint64_t>(in.u8()) << 16;
            if (mask & (static_cast<uint64_t>(FE_MOREBITS) << 8)) mask |= static_cast<uint64_t>(in.u8()) << 24;
            if (extended && (mask & (static_cast<uint64_t>(FE_TRANS) << 8))) {
                mask |= static_cast<uint64_t>(in.u8()) << 32;
            }
            entity = static_cast<int32_t>(mask & (DZ_MAX_ENTITIES - 1));
            force = static_cast<uint32_t>((mask & ~static_cast<uint64_t>(DZ_MAX_ENTITIES - 1)) >> 8);
        }
        EntityRecords r;
        if (!records(u.s, entity, r)) return u.damaged("no memory for the entities");
        r.now->force ^= static_cast<int32_t>(force);
    }
}

void write_entity(Unit& u, int32_t number, const Entity& n, const Entity& b) {
    uint8_t fields[40];
    size_t count = 0;
    uint32_t bits = QUAKE_ENTITY_UPDATE_BIT;
    auto forced = [&](uint32_t bit) { return (n.force & static_cast<int32_t>(bit)) != 0; };
    auto field = [&](uint8_t value, uint8_t base, uint32_t bit, uint32_t force_bit) {
        if (value != base || forced(force_bit)) {
            fields[count++] = value;
            bits |= bit;
        }
    };
    auto origin = [&](int axis, uint32_t bit, uint32_t force_bit) {
        if (n.origin[axis] != b.origin[axis] || forced(force_bit)) {
            bits |= bit;
            fields[count++] = static_cast<uint8_t>(n.origin[axis]);
            fields[count++] = static_cast<uint8_t>(n.origin[axis] >> 8);
        }
    };
    auto put_float = [&](uint32_t value) {
        write_le32(fields + count, value);
        count += 4;
    };
    if (number > 0xFF || forced(FE_LONGENTITY)) {
        fields[count++] = static_cast<uint8_t>(number);
        fields[count++] = static_cast<uint8_t>(number >> 8);
        bits |= QUAKE_U_LONGENTITY;
    } else {
        fields[count++] = static_cast<uint8_t>(number);
    }
    field(static_cast<uint8_t>(n.model), static_cast<uint8_t>(b.model), QUAKE_U_MODEL, FE_MODEL);
    field(static_cast<uint8_t>(n.frame), static_cast<uint8_t>(b.frame), QUAKE_U_FRAME, FE_FRAME);
    field(n.colormap, b.colormap, QUAKE_U_COLORMAP, FE_COLORMAP);
    field(n.skin, b.skin, QUAKE_U_SKIN, FE_SKIN);
    field(n.effects, b.effects, QUAKE_U_EFFECTS, FE_EFFECTS);
    origin(0, QUAKE_U_ORIGIN1, FE_ORIGIN1);
    field(n.angle[0], b.angle[0], QUAKE_U_ANGLE1, FE_ANGLE1);
    origin(1, QUAKE_U_ORIGIN2, FE_ORIGIN2);
    field(n.angle[1], b.angle[1], QUAKE_U_ANGLE2, FE_ANGLE2);
    origin(2, QUAKE_U_ORIGIN3, FE_ORIGIN3);
    field(n.angle[2], b.angle[2], QUAKE_U_ANGLE3, FE_ANGLE3);
    bool id_protocol = u.s.protocol == QUAKE_PROTOCOL_ID;
    if (id_protocol && forced(FE_TRANS)) {
        // Nehahra's transparency: 1 or 2 (2 when full-bright follows), the
        // alpha, and the full-bright value.
        bool fullbright = n.fullbright != 0;
        put_float(float_bits(fullbright ? 2.0f : 1.0f));
        put_float(n.nehahra_alpha);
        if (fullbright) put_float(float_bits(static_cast<float>(static_cast<int8_t>(n.fullbright - 1))));
        bits |= QUAKE_U_TRANS;
    }
    if (!id_protocol) field(n.alpha, b.alpha, QUAKE_U_ALPHA, FE_ALPHA);
    field(n.scale, b.scale, QUAKE_U_SCALE, FE_SCALE);
    // The high bytes are sent when they differ from the baseline's and are
    // not zero, or when forced.
    auto high = [&](int16_t value, int16_t base, uint32_t bit, uint32_t force_bit) {
        int32_t v = value >> 8;
        int32_t w = base >> 8;
        if ((v != w && v != 0) || forced(force_bit)) {
            fields[count++] = static_cast<uint8_t>(v);
            bits |= bit;
        }
    };
    high(n.frame, b.frame, QUAKE_U_FRAME2, FE_FRAME2);
    high(n.model, b.model, QUAKE_U_MODEL2, FE_MODEL2);
    field(n.lerpfinish, b.lerpfinish, QUAKE_U_LERPFINISH, FE_LERPFINISH);
    if (n.nolerp) bits |= QUAKE_U_STEP;
    size_t flag_bytes = 1;
    if (bits & 0xFFFF00u) {
        bits |= QUAKE_U_MOREBITS;
        flag_bytes = 2;
    }
    if (bits & 0xFF0000u) {
        bits |= QUAKE_U_EXTEND1;
        flag_bytes = 3;
    }
    for (size_t i = 0; i < flag_bytes; ++i) u.out.put(static_cast<uint8_t>(bits >> (8 * i)));
    u.out.copy(fields, count);
}

bool rebuild_frame(Unit& u) {
    DzDemoState& s = u.s;
    UnitReader& in = u.in;
    in.pos++;
    // The entities whose differences begin in this frame, as steps from
    // the one before (0xFF: 254 further on), up to a zero byte; each joins
    // the frame's list in its place.
    int32_t base = 0;
    int32_t last = 0;
    for (;;) {
        uint8_t b = in.u8();
        if (in.cut) return u.damaged("an entity list runs past its block");
        if (b == 0) break;
        if (b == 0xFF) {
            base += 0xFE;
            if (base >= DZ_MAX_ENTITIES) return u.damaged("an entity out of range");
            continue;
        }
        int32_t entity = base + b;
        if (entity >= DZ_MAX_ENTITIES) return u.damaged("an entity out of range");
        EntityRecords r;
        if (!records(s, entity, r)) return u.damaged("no memory for the entities");
        r.now->active = 1;
        while (s.link[last] <= entity) last = s.link[last];
        if (last < entity) {
            s.link[entity] = s.link[last];
            s.link[last] = entity;
        }
    }
    for (int32_t prev = 0, i = s.link[0]; i < DZ_MAX_ENTITIES; i = s.link[i]) {
        EntityRecords r;
        if (!records(s, i, r)) return u.damaged("no memory for the entities");
        Entity& now = *r.now;
        for (int axis = 0; axis < 3; ++axis) now.origin[axis] = wrapping_sum(now.origin[axis], now.step[axis]);
        if (!now.active) {
            prev = i;
            continue;
        }
        uint64_t mask = in.u8();
        if (mask == DE_MOREBITS) {
            // Gone from the frame: back to its baseline, out of the list.
            *r.old = *r.base;
            *r.now = *r.base;
            s.link[prev] = s.link[i];
            continue;
        }
        prev = i;
        if (mask == 0) {
            now.active = 0;
            continue;
        }
        if (mask & DE_MOREBITS) mask += static_cast<uint64_t>(in.u8()) << 8;
        if (mask & DE_MOREBITS2) mask += static_cast<uint64_t>(in.u8()) << 16;
        Entity n = now;
        const Entity& o = *r.old;
        static constexpr int AXIS_ORDER[3] = {2, 1, 0};
        static constexpr uint32_t STEP_BITS[3] = {DE_ORIGIN3, DE_ORIGIN2, DE_ORIGIN1};
        static constexpr uint32_t SET_BITS[3] = {DE_ORIGIN3_SET, DE_ORIGIN2_SET, DE_ORIGIN1_SET};
        for (int k = 0; k < 3; ++k) {
            int axis = AXIS_ORDER[k];
            if (mask & STEP_BITS[k]) {
                n.step[axis] = stepped(in.u8(), o.step[axis]);
                n.origin[axis] = wrapping_sum(o.origin[axis], n.step[axis]);
            }
            if (mask & SET_BITS[k]) {
                n.origin[axis] = in.s16();
                n.step[axis] = wrapping_difference(n.origin[axis], o.origin[axis]);
            }
        }
        if (mask & DE_ANGLE1) n.angle[0] = static_cast<uint8_t>(stepped(in.u8(), o.angle[0]));
        if (mask & DE_ANGLE2) n.angle[1] = static_cast<uint8_t>(stepped(in.u8(), o.angle[1]));
        if (mask & DE_ANGLE3) n.angle[2] = static_cast<uint8_t>(stepped(in.u8(), o.angle[2]));
        if (mask & DE_FRAME_NEXT) n.frame = static_cast<int16_t>(o.frame + 1);
        if (mask & DE_FRAME) {
            int32_t value = stepped(in.u8(), o.frame);
            n.frame = (o.frame & 0xFF00) ? static_cast<int16_t>(value) : static_cast<int16_t>(static_cast<uint8_t>(value));
        }
        if (mask & DE_FRAME_SET) n.frame = in.s16();
        if (mask & DE_EFFECTS) n.effects = in.u8();
        if (mask & DE_MODEL) n.model = static_cast<int16_t>((n.model & 0xFF00) | in.u8());
        if (mask & DE_MODEL2) n.model = static_cast<int16_t>((n.model & 0x00FF) | (in.u8() << 8));
        if (mask & DE_NOLERP) n.nolerp = !o.nolerp;
        if (mask & DE_COLORMAP) n.colormap = in.u8();
        if (mask & DE_SKIN) n.skin = in.u8();
        bool id_protocol = s.protocol == QUAKE_PROTOCOL_ID;
        if (id_protocol) {
            if (mask & DE_ALPHA) n.nehahra_alpha = in.u32();
            if (mask & DE_SCALE) n.fullbright = in.u8();
        } else {
            if (mask & DE_ALPHA) n.alpha = in.u8();
            if (mask & DE_SCALE) n.scale = in.u8();
        }
        if (mask & DE_LERPFINISH) n.lerpfinish = in.u8();
        if (in.cut) return u.damaged("entity differences run past their block");
        now = n;
    }
    if (in.pos < in.size && in.peek() == DZ_UPDATE_FORCE && !read_forces(u, false)) return false;
    if (in.pos < in.size && in.peek() == DZ_UPDATE_FORCE_LARGE && !read_forces(u, true)) return false;
    for (int32_t i = s.link[0]; i < DZ_MAX_ENTITIES; i = s.link[i]) {
        EntityRecords r;
        if (!records(s, i, r)) return u.damaged("no memory for the entities");
        write_entity(u, i, *r.now, *r.base);
        *r.old = *r.now;
        if (u.out.overflow) return u.damaged("a block rebuilds to more than its buffer holds");
    }
    return true;
}

bool rebuild_message(Unit& u) {
    uint8_t code = u.in.peek();
    if ((code & 0xF8) == DZ_UPDATE_FRAME) return rebuild_frame(u);
    if (code == QUAKE_SVC_TIME) return rebuild_time(u, false);
    if (code == DZ_LONG_TIME) return rebuild_time(u, true);
    if (code == QUAKE_SVC_SOUND) return rebuild_sound(u);
    if (code == QUAKE_SVC_CLIENT_DATA) return rebuild_client_data(u);
    if (code == QUAKE_SVC_SERVER_INFO) return rebuild_server_info(u);
    if (code == QUAKE_SVC_SPAWN_BASELINE || code == QUAKE_SVC_SPAWN_BASELINE2) return rebuild_baseline(u);
    if (code == QUAKE_SVC_TEMP_ENTITY) return rebuild_temp_entity(u);
    if (code == QUAKE_SVC_SPAWN_STATIC2) {
        if (!u.in.has(2)) return u.damaged("a message runs past its block");
        uint8_t bits = u.in.bytes[u.in.pos + 1];
        size_t size = 15 + ((bits & QUAKE_B_LARGEMODEL) ? 1 : 0) + ((bits & QUAKE_B_LARGEFRAME) ? 1 : 0) +
                      ((bits & QUAKE_B_ALPHA) ? 1 : 0);
        return copy_bytes(u, size);
    }
    if (code == QUAKE_SVC_LIGHT_STYLE || code == QUAKE_SVC_UPDATE_NAME) {
        if (!copy_bytes(u, 2)) return false;
        return copy_text(u);
    }
    if (code == QUAKE_SVC_PRINT || code == QUAKE_SVC_STUFF_TEXT || code == QUAKE_SVC_CENTER_PRINT ||
        code == QUAKE_SVC_FINALE || code == QUAKE_SVC_CUTSCENE || code == DZ_NEHAHRA_HIDE ||
        code == QUAKE_SVC_SKYBOX) {
        if (!copy_bytes(u, 1)) return false;
        return copy_text(u);
    }
    if (code == DZ_SHOW_PICTURE) {
        u.in.pos++;
        u.out.put(NEHAHRA_SHOW_PICTURE);
        if (!copy_text(u) || !copy_text(u)) return false;
        return copy_bytes(u, 2);
    }
    if (code != 0 && kept_size(code) != 0) return copy_bytes(u, kept_size(code));
    if ((code & 0xF0) == DZ_CLIENT_DATA) return rebuild_client_data(u);
    if ((code & 0xF8) == DZ_SOUND || (code & 0xE0) == DZ_SOUND_LARGE) return rebuild_sound(u);
    if (code & QUAKE_ENTITY_UPDATE_BIT) {
        // An entity update as it stands: one the encoder met after the
        // frame's differences were written.
        size_t end = quake_message_end(u.in.bytes, u.in.size, u.in.pos, u.s.protocol, 0);
        if (end == 0) return u.damaged("an entity update runs past its block");
        return copy_bytes(u, end - u.in.pos);
    }
    return u.damaged("a message code the encoding does not have");
}

DzUnit rebuild_block(DzDemoState& s, const uint8_t* in, size_t available, bool at_end, uint8_t* out,
                     size_t out_capacity, size_t& consumed, size_t& produced, const char*& problem) {
    Unit u{s, {in, available, 0, false}, {out, out_capacity, 0, false}};
    uint8_t changed = u.in.u8();
    for (int axis = 0; axis < 3; ++axis) {
        if (changed & (1u << axis)) s.camera[axis] += u.in.u32();
    }
    // The block's length, filled in at its end, and its view angles.
    u.out.put32(0);
    for (uint32_t angle : s.camera) u.out.put32(angle);
    s.baseline_seen = false;
    bool good = !u.in.cut;
    while (good) {
        if (u.in.pos >= u.in.size) {
            u.in.cut = true;
            good = u.damaged(at_end ? "the stream ends inside a block" : "a block longer than the encoding allows");
            break;
        }
        if (u.in.peek() == 0) break;
        good = rebuild_message(u);
        if (good && u.out.overflow) good = u.damaged("a block rebuilds to more than its buffer holds");
    }
    if (!good || u.in.cut) {
        problem = u.problem != nullptr ? u.problem : "a block runs past the stream";
        return DzUnit::damaged;
    }
    u.in.pos++;  // the zero byte
    write_le32(out, static_cast<uint32_t>(u.out.size - 16));
    if (s.baseline_seen) {
        // After a block with baselines, every entity starts from its own.
        for (std::unique_ptr<EntityPage>& page : s.pages) {
            if (page == nullptr) continue;
            for (EntitySlot& slot : page->slots) slot.old = slot.now = slot.base;
        }
    }
    consumed = u.in.pos;
    produced = u.out.size;
    return DzUnit::done;
}

}  // namespace

DzDemoState* new_dz_demo_state() {
    auto* state = new (std::nothrow) DzDemoState;
    if (state != nullptr) reset_dz_demo_state(*state);
    return state;
}

void free_dz_demo_state(DzDemoState* state) {
    delete state;
}

void reset_dz_demo_state(DzDemoState& s) {
    for (std::unique_ptr<EntityPage>& page : s.pages) page.reset();
    s.link[0] = DZ_MAX_ENTITIES;
    s.client_old = ClientData();
    s.camera[0] = s.camera[1] = s.camera[2] = 0;
    s.clock = 0;
    s.protocol = QUAKE_PROTOCOL_ID;
    s.baseline_entity = 0;
    s.first_line_done = false;
    s.baseline_seen = false;
}

DzUnit decode_dz_demo_unit(DzDemoState& s, const uint8_t* in, size_t available, bool at_end, uint8_t* out,
                           size_t out_capacity, size_t& consumed, size_t& produced, const char*& problem) {
    consumed = produced = 0;
    if (!s.first_line_done) {
        // The CD track line, its newline within its first 12 bytes.
        size_t limit = available < 12 ? available : 12;
        const void* newline = std::memchr(in, '\n', limit);
        if (newline == nullptr) {
            problem = "the demo's first line is missing or too long";
            return DzUnit::damaged;
        }
        size_t length = static_cast<size_t>(static_cast<const uint8_t*>(newline) - in) + 1;
        if (length > out_capacity) {
            problem = "the demo's first line is longer than the room for it";
            return DzUnit::damaged;
        }
        std::memcpy(out, in, length);
        s.first_line_done = true;
        consumed = produced = length;
        return DzUnit::done;
    }
    if (in[0] == DZ_RAW_UNIT) {
        if (available < 5) {
            problem = "a stored run is cut short";
            return DzUnit::damaged;
        }
        uint32_t length = read_le32(in + 1);
        if (length > available - 5 || length > out_capacity) {
            problem = "a stored run is cut short or longer than the encoding allows";
            return DzUnit::damaged;
        }
        std::memcpy(out, in + 5, length);
        consumed = 5 + static_cast<size_t>(length);
        produced = length;
        return DzUnit::done;
    }
    return rebuild_block(s, in, available, at_end, out, out_capacity, consumed, produced, problem);
}

namespace {

void* create_state() {
    return new_dz_demo_state();
}
void destroy_state(void* state) {
    free_dz_demo_state(static_cast<DzDemoState*>(state));
}
void reset_state(void* state) {
    reset_dz_demo_state(*static_cast<DzDemoState*>(state));
}
DzUnit decode_unit(void* state, const uint8_t* in, size_t available, bool at_end, uint8_t* out,
                   size_t out_capacity, size_t& consumed, size_t& produced, const char*& problem) {
    return decode_dz_demo_unit(*static_cast<DzDemoState*>(state), in, available, at_end, out, out_capacity,
                               consumed, produced, problem);
}

}  // namespace

const DzDemoDecoder QUAKE_DZ_DEMO_DECODER = {create_state, destroy_state, reset_state, decode_unit};
