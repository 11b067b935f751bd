#include "quake/quake_messages.h"

#include <array>
#include <cstring>
#include <initializer_list>

#include "common/bytes.h"

namespace {

// The kinds of field a message is made of; what a coordinate and an angle
// take depends on the protocol (see Dialect).
enum Field : uint8_t { NONE, BYTE, SHORT, LONG, FLOAT, COORD, ANGLE, TEXT };

// The part of a message after its fixed fields whose layout its own fields
// decide.
enum Tail : uint8_t {
    TAIL_NONE,
    TAIL_SOUND,             // a flags byte, then SOUND_FIELDS
    TAIL_CLIENT_DATA,       // a flags short and extension bytes, then CLIENT_DATA_FIELDS
    TAIL_TEMP_ENTITY,       // a type byte, then TEMP_ENTITY_LAYOUTS
    TAIL_FLAGGED_BASELINE,  // a flags byte, then FLAGGED_BASELINE_FIELDS
    TAIL_SERVER_INFO,       // see read_quake_server_info
};

constexpr size_t MAX_FIXED_FIELDS = 11;

struct MessageLayout {
    const char* name = "?";
    bool known = false;  // false: no protocol has the code, the walk stops there
    uint8_t field_count = 0;
    Field fields[MAX_FIXED_FIELDS] = {};
    Tail tail = TAIL_NONE;
};

constexpr MessageLayout message(const char* name, std::initializer_list<Field> fields, Tail tail = TAIL_NONE) {
    MessageLayout layout;
    layout.name = name;
    layout.known = true;
    for (Field field : fields) layout.fields[layout.field_count++] = field;
    layout.tail = tail;
    return layout;
}

constexpr size_t MESSAGE_CODES = QUAKE_SVC_SPAWN_STATIC_SOUND2 + 1;

// Every message code's layout, by code. An entity update (a code of 128 or
// more) is not in the table: see step_entity_update.
constexpr std::array<MessageLayout, MESSAGE_CODES> make_layouts() {
    std::array<MessageLayout, MESSAGE_CODES> t{};
    t[QUAKE_SVC_BAD].name = "svc_bad";
    t[QUAKE_SVC_NOP] = message("svc_nop", {});
    t[QUAKE_SVC_DISCONNECT] = message("svc_disconnect", {});
    t[QUAKE_SVC_UPDATE_STAT] = message("svc_updatestat", {BYTE, LONG});  // stat, value
    t[QUAKE_SVC_VERSION] = message("svc_version", {LONG});              // protocol
    t[QUAKE_SVC_SET_VIEW] = message("svc_setview", {SHORT});            // entity
    t[QUAKE_SVC_SOUND] = message("svc_sound", {}, TAIL_SOUND);
    t[QUAKE_SVC_TIME] = message("svc_time", {FLOAT});                   // server time
    t[QUAKE_SVC_PRINT] = message("svc_print", {TEXT});
    t[QUAKE_SVC_STUFF_TEXT] = message("svc_stufftext", {TEXT});
    t[QUAKE_SVC_SET_ANGLE] = message("svc_setangle", {ANGLE, ANGLE, ANGLE});
    t[QUAKE_SVC_SERVER_INFO] = message("svc_serverinfo", {}, TAIL_SERVER_INFO);
    t[QUAKE_SVC_LIGHT_STYLE] = message("svc_lightstyle", {BYTE, TEXT});    // style, pattern
    t[QUAKE_SVC_UPDATE_NAME] = message("svc_updatename", {BYTE, TEXT});    // player, name
    t[QUAKE_SVC_UPDATE_FRAGS] = message("svc_updatefrags", {BYTE, SHORT}); // player, frags
    t[QUAKE_SVC_CLIENT_DATA] = message("svc_clientdata", {}, TAIL_CLIENT_DATA);
    t[QUAKE_SVC_STOP_SOUND] = message("svc_stopsound", {SHORT});           // entity and channel
    t[QUAKE_SVC_UPDATE_COLORS] = message("svc_updatecolors", {BYTE, BYTE}); // player, colours
    // Origin, direction (three chars), count, colour.
    t[QUAKE_SVC_PARTICLE] = message("svc_particle", {COORD, COORD, COORD, BYTE, BYTE, BYTE, BYTE, BYTE});
    // Armour, blood, origin of the blow.
    t[QUAKE_SVC_DAMAGE] = message("svc_damage", {BYTE, BYTE, COORD, COORD, COORD});
    // Model, frame, colour map, skin, then origin and angle by axis.
    t[QUAKE_SVC_SPAWN_STATIC] =
        message("svc_spawnstatic", {BYTE, BYTE, BYTE, BYTE, COORD, ANGLE, COORD, ANGLE, COORD, ANGLE});
    // The entity, then as the static entity.
    t[QUAKE_SVC_SPAWN_BASELINE] = message("svc_spawnbaseline",
                                          {SHORT, BYTE, BYTE, BYTE, BYTE, COORD, ANGLE, COORD, ANGLE, COORD, ANGLE});
    t[QUAKE_SVC_TEMP_ENTITY] = message("svc_temp_entity", {}, TAIL_TEMP_ENTITY);
    t[QUAKE_SVC_SET_PAUSE] = message("svc_setpause", {BYTE});
    t[QUAKE_SVC_SIGNON_NUM] = message("svc_signonnum", {BYTE});
    t[QUAKE_SVC_CENTER_PRINT] = message("svc_centerprint", {TEXT});
    t[QUAKE_SVC_KILLED_MONSTER] = message("svc_killedmonster", {});
    t[QUAKE_SVC_FOUND_SECRET] = message("svc_foundsecret", {});
    // Origin, sound, volume, attenuation.
    t[QUAKE_SVC_SPAWN_STATIC_SOUND] = message("svc_spawnstaticsound", {COORD, COORD, COORD, BYTE, BYTE, BYTE});
    t[QUAKE_SVC_INTERMISSION] = message("svc_intermission", {});
    t[QUAKE_SVC_FINALE] = message("svc_finale", {TEXT});                 // the text shown
    t[QUAKE_SVC_CD_TRACK] = message("svc_cdtrack", {BYTE, BYTE});        // track, loop track
    t[QUAKE_SVC_SELL_SCREEN] = message("svc_sellscreen", {});
    t[QUAKE_SVC_CUTSCENE] = message("svc_cutscene", {TEXT});             // the text shown
    t[QUAKE_SVC_SKYBOX] = message("svc_skybox", {TEXT});                 // sky name
    t[QUAKE_SVC_BF] = message("svc_bf", {});
    // Density, red, green, blue, fade time in hundredths of a second.
    t[QUAKE_SVC_FOG] = message("svc_fog", {BYTE, BYTE, BYTE, BYTE, SHORT});
    t[QUAKE_SVC_SPAWN_BASELINE2] = message("svc_spawnbaseline2", {SHORT}, TAIL_FLAGGED_BASELINE);  // entity
    t[QUAKE_SVC_SPAWN_STATIC2] = message("svc_spawnstatic2", {}, TAIL_FLAGGED_BASELINE);
    // Origin, sound (a short), volume, attenuation.
    t[QUAKE_SVC_SPAWN_STATIC_SOUND2] =
        message("svc_spawnstaticsound2", {COORD, COORD, COORD, SHORT, BYTE, BYTE});
    return t;
}

constexpr std::array<MessageLayout, MESSAGE_CODES> LAYOUTS = make_layouts();

// A field that a flag bit governs: `when_set` follows when the bit is set,
// `when_clear` when not. A bit of 0 means always: `when_set` always follows.
constexpr uint32_t ALWAYS = 0;
struct FlaggedField {
    uint32_t bit;
    Field when_set;
    Field when_clear;
};

// An entity update's fields after its flag bytes, in their order.
constexpr FlaggedField ENTITY_UPDATE_FIELDS[] = {
    {QUAKE_U_LONGENTITY, SHORT, BYTE},  // entity number
    {QUAKE_U_MODEL, BYTE, NONE},
    {QUAKE_U_FRAME, BYTE, NONE},
    {QUAKE_U_COLORMAP, BYTE, NONE},
    {QUAKE_U_SKIN, BYTE, NONE},
    {QUAKE_U_EFFECTS, BYTE, NONE},
    {QUAKE_U_ORIGIN1, COORD, NONE},
    {QUAKE_U_ANGLE1, ANGLE, NONE},
    {QUAKE_U_ORIGIN2, COORD, NONE},
    {QUAKE_U_ANGLE2, ANGLE, NONE},
    {QUAKE_U_ORIGIN3, COORD, NONE},
    {QUAKE_U_ANGLE3, ANGLE, NONE},
};

// What protocols 666 and 999 add to the end of an entity update.
constexpr FlaggedField ENTITY_UPDATE_EXTENDED_FIELDS[] = {
    {QUAKE_U_ALPHA, BYTE, NONE},
    {QUAKE_U_SCALE, BYTE, NONE},
    {QUAKE_U_FRAME2, BYTE, NONE},
    {QUAKE_U_MODEL2, BYTE, NONE},
    {QUAKE_U_LERPFINISH, BYTE, NONE},
};

// Client data's fields after its flags, in their order.
constexpr FlaggedField CLIENT_DATA_FIELDS[] = {
    {QUAKE_SU_VIEWHEIGHT, BYTE, NONE},
    {QUAKE_SU_IDEALPITCH, BYTE, NONE},
    {QUAKE_SU_PUNCH1, BYTE, NONE},  // punch and velocity come by axis
    {QUAKE_SU_VELOCITY1, BYTE, NONE},
    {QUAKE_SU_PUNCH2, BYTE, NONE},
    {QUAKE_SU_VELOCITY2, BYTE, NONE},
    {QUAKE_SU_PUNCH3, BYTE, NONE},
    {QUAKE_SU_VELOCITY3, BYTE, NONE},
    {ALWAYS, LONG, NONE},  // items
    {QUAKE_SU_WEAPONFRAME, BYTE, NONE},
    {QUAKE_SU_ARMOR, BYTE, NONE},
    {QUAKE_SU_WEAPON, BYTE, NONE},
    {ALWAYS, SHORT, NONE},  // health
    {ALWAYS, BYTE, NONE},   // current ammunition
    {ALWAYS, BYTE, NONE},   // shells
    {ALWAYS, BYTE, NONE},   // nails
    {ALWAYS, BYTE, NONE},   // rockets
    {ALWAYS, BYTE, NONE},   // cells
    {ALWAYS, BYTE, NONE},   // active weapon
    {QUAKE_SU_WEAPON2, BYTE, NONE},
    {QUAKE_SU_ARMOR2, BYTE, NONE},
    {QUAKE_SU_AMMO2, BYTE, NONE},
    {QUAKE_SU_SHELLS2, BYTE, NONE},
    {QUAKE_SU_NAILS2, BYTE, NONE},
    {QUAKE_SU_ROCKETS2, BYTE, NONE},
    {QUAKE_SU_CELLS2, BYTE, NONE},
    {QUAKE_SU_WEAPONFRAME2, BYTE, NONE},
    {QUAKE_SU_WEAPONALPHA, BYTE, NONE},
};

// A sound's fields after its flags byte, in their order.
constexpr FlaggedField SOUND_FIELDS[] = {
    {QUAKE_SND_VOLUME, BYTE, NONE},
    {QUAKE_SND_ATTENUATION, BYTE, NONE},
    {QUAKE_SND_LARGEENTITY, SHORT, SHORT},  // the entity, or entity and channel in one short
    {QUAKE_SND_LARGEENTITY, BYTE, NONE},    // the channel
    {QUAKE_SND_LARGESOUND, SHORT, BYTE},    // the sound number
    {ALWAYS, COORD, NONE},                  // origin
    {ALWAYS, COORD, NONE},
    {ALWAYS, COORD, NONE},
};

// The fields of a baseline with flags after its flags byte.
constexpr FlaggedField FLAGGED_BASELINE_FIELDS[] = {
    {QUAKE_B_LARGEMODEL, SHORT, BYTE},
    {QUAKE_B_LARGEFRAME, SHORT, BYTE},
    {ALWAYS, BYTE, NONE},  // colour map
    {ALWAYS, BYTE, NONE},  // skin
    {ALWAYS, COORD, NONE},
    {ALWAYS, ANGLE, NONE},
    {ALWAYS, COORD, NONE},
    {ALWAYS, ANGLE, NONE},
    {ALWAYS, COORD, NONE},
    {ALWAYS, ANGLE, NONE},
    {QUAKE_B_ALPHA, BYTE, NONE},
};

// A temp entity's fields after its type byte, by type.
struct TempEntityLayout {
    uint8_t field_count;
    Field fields[7];
};
constexpr TempEntityLayout TE_POINT = {3, {COORD, COORD, COORD}};
constexpr TempEntityLayout TE_BEAM = {7, {SHORT, COORD, COORD, COORD, COORD, COORD, COORD}};  // entity, start, end
constexpr TempEntityLayout TE_COLOURED_POINT = {5, {COORD, COORD, COORD, BYTE, BYTE}};        // colour start, length
constexpr TempEntityLayout TEMP_ENTITY_LAYOUTS[] = {
    TE_POINT,           // 0 spike
    TE_POINT,           // 1 super spike
    TE_POINT,           // 2 gunshot
    TE_POINT,           // 3 explosion
    TE_POINT,           // 4 tarbaby explosion
    TE_BEAM,            // 5 lightning 1
    TE_BEAM,            // 6 lightning 2
    TE_POINT,           // 7 wizard spike
    TE_POINT,           // 8 knight spike
    TE_BEAM,            // 9 lightning 3
    TE_POINT,           // 10 lava splash
    TE_POINT,           // 11 teleport
    TE_COLOURED_POINT,  // 12 explosion 2
    TE_BEAM,            // 13 grappling hook beam
};
constexpr size_t TEMP_ENTITY_TYPES = sizeof TEMP_ENTITY_LAYOUTS / sizeof TEMP_ENTITY_LAYOUTS[0];

// In protocol 15, a value of 2 in the first of the Nehahra transparency
// floats announces a third.
constexpr float NEHAHRA_THREE_FLOATS = 2.0f;

// What the protocol in force makes of the fields whose size it decides.
struct Dialect {
    size_t coord;
    size_t angle;
    bool extended;  // protocols 666 and 999: the extension bytes of entity updates
};

// Protocol 999's flags decide its coordinate and angle sizes; the flags of
// a server info of another protocol are 0.
Dialect dialect_of(int32_t protocol, uint32_t flags) {
    Dialect d{2, 1, protocol != QUAKE_PROTOCOL_ID};
    if (protocol != QUAKE_PROTOCOL_FLAGGED) return d;
    if (flags & QUAKE_PRFL_FLOATCOORD) {
        d.coord = 4;
    } else if (flags & QUAKE_PRFL_INT32COORD) {
        d.coord = 4;
    } else if (flags & QUAKE_PRFL_24BITCOORD) {
        d.coord = 3;
    }
    if (flags & QUAKE_PRFL_FLOATANGLE) {
        d.angle = 4;
    } else if (flags & QUAKE_PRFL_SHORTANGLE) {
        d.angle = 2;
    }
    return d;
}

bool is_known_protocol(int32_t protocol) {
    return protocol == QUAKE_PROTOCOL_ID || protocol == QUAKE_PROTOCOL_FITZ || protocol == QUAKE_PROTOCOL_FLAGGED;
}

// The one reading layer of the walk. `pos` never passes `length`: every
// read checks the bytes left first, in a form that cannot overflow, and a
// read that would pass the end fails and leaves `pos` as it was.
struct MessageReader {
    const uint8_t* bytes;
    size_t length;
    size_t pos;
};

bool skip_bytes(MessageReader& r, size_t count) {
    if (count > r.length - r.pos) return false;
    r.pos += count;
    return true;
}

bool read_byte(MessageReader& r, uint32_t& value) {
    if (r.pos >= r.length) return false;
    value = r.bytes[r.pos++];
    return true;
}

bool read_short(MessageReader& r, uint32_t& value) {
    if (2 > r.length - r.pos) return false;
    value = read_le16(r.bytes + r.pos);
    r.pos += 2;
    return true;
}

bool read_long(MessageReader& r, uint32_t& value) {
    if (4 > r.length - r.pos) return false;
    value = read_le32(r.bytes + r.pos);
    r.pos += 4;
    return true;
}

bool read_float(MessageReader& r, float& value) {
    uint32_t bits;
    if (!read_long(r, bits)) return false;
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

// Steps over a text and its zero byte; `start` and `text_length` receive
// where the text is and how long it is without the zero.
bool read_text(MessageReader& r, size_t& start, size_t& text_length) {
    size_t end;
    if (!find_text_end(r.bytes, r.length, r.pos, end)) return false;
    start = r.pos;
    text_length = end - r.pos;
    r.pos = end + 1;
    return true;
}

bool skip_field(MessageReader& r, const Dialect& d, Field field) {
    size_t start;
    size_t text_length;
    switch (field) {
    case NONE: return true;
    case BYTE: return skip_bytes(r, 1);
    case SHORT: return skip_bytes(r, 2);
    case LONG:
    case FLOAT: return skip_bytes(r, 4);
    case COORD: return skip_bytes(r, d.coord);
    case ANGLE: return skip_bytes(r, d.angle);
    case TEXT: return read_text(r, start, text_length);
    }
    return false;
}

template <size_t N>
bool skip_flagged_fields(MessageReader& r, const Dialect& d, const FlaggedField (&fields)[N], uint32_t bits) {
    for (const FlaggedField& field : fields) {
        Field present = field.bit == ALWAYS || (bits & field.bit) ? field.when_set : field.when_clear;
        if (!skip_field(r, d, present)) return false;
    }
    return true;
}

// An entity update: the code byte holds flag bits 0-6, and its flag bytes
// and fields follow.
bool step_entity_update(MessageReader& r, const Dialect& d, uint8_t code) {
    uint32_t bits = code & ~static_cast<uint32_t>(QUAKE_ENTITY_UPDATE_BIT);
    uint32_t more;
    if (bits & QUAKE_U_MOREBITS) {
        if (!read_byte(r, more)) return false;
        bits |= more << 8;
    }
    if (d.extended) {
        if (bits & QUAKE_U_EXTEND1) {
            if (!read_byte(r, more)) return false;
            bits |= more << 16;
        }
        if (bits & QUAKE_U_EXTEND2) {
            if (!read_byte(r, more)) return false;
            bits |= more << 24;
        }
    }
    if (!skip_flagged_fields(r, d, ENTITY_UPDATE_FIELDS, bits)) return false;
    if (d.extended) return skip_flagged_fields(r, d, ENTITY_UPDATE_EXTENDED_FIELDS, bits);
    if (bits & QUAKE_U_TRANS) {
        float first;
        if (!read_float(r, first)) return false;
        if (!skip_bytes(r, 4)) return false;  // the alpha
        if (first == NEHAHRA_THREE_FLOATS && !skip_bytes(r, 4)) return false;  // full bright
    }
    return true;
}

QuakeWalkStop step_tail(MessageReader& r, const Dialect& d, Tail tail) {
    uint32_t bits;
    uint32_t more;
    switch (tail) {
    case TAIL_NONE:
    case TAIL_SERVER_INFO:  // read by read_quake_server_info
        return QUAKE_WALK_AT_END;
    case TAIL_SOUND:
        if (!read_byte(r, bits) || !skip_flagged_fields(r, d, SOUND_FIELDS, bits)) return QUAKE_WALK_CUT;
        return QUAKE_WALK_AT_END;
    case TAIL_CLIENT_DATA:
        if (!read_short(r, bits)) return QUAKE_WALK_CUT;
        if (bits & QUAKE_SU_EXTEND1) {
            if (!read_byte(r, more)) return QUAKE_WALK_CUT;
            bits |= more << 16;
        }
        if (bits & QUAKE_SU_EXTEND2) {
            if (!read_byte(r, more)) return QUAKE_WALK_CUT;
            bits |= more << 24;
        }
        if (!skip_flagged_fields(r, d, CLIENT_DATA_FIELDS, bits)) return QUAKE_WALK_CUT;
        return QUAKE_WALK_AT_END;
    case TAIL_TEMP_ENTITY: {
        uint32_t type;
        if (!read_byte(r, type)) return QUAKE_WALK_CUT;
        if (type >= TEMP_ENTITY_TYPES) return QUAKE_WALK_UNKNOWN_TEMP_ENTITY;
        const TempEntityLayout& layout = TEMP_ENTITY_LAYOUTS[type];
        for (uint8_t i = 0; i < layout.field_count; ++i) {
            if (!skip_field(r, d, layout.fields[i])) return QUAKE_WALK_CUT;
        }
        return QUAKE_WALK_AT_END;
    }
    case TAIL_FLAGGED_BASELINE:
        if (!read_byte(r, bits) || !skip_flagged_fields(r, d, FLAGGED_BASELINE_FIELDS, bits)) {
            return QUAKE_WALK_CUT;
        }
        return QUAKE_WALK_AT_END;
    }
    return QUAKE_WALK_AT_END;
}

// Steps over the message whose code byte was just read; `r.pos` is after
// the code. Server info is read by the caller.
QuakeWalkStop step_message(MessageReader& r, const Dialect& d, uint8_t code) {
    if (code & QUAKE_ENTITY_UPDATE_BIT) return step_entity_update(r, d, code) ? QUAKE_WALK_AT_END : QUAKE_WALK_CUT;
    if (code >= MESSAGE_CODES || !LAYOUTS[code].known) return QUAKE_WALK_UNKNOWN_CODE;
    const MessageLayout& layout = LAYOUTS[code];
    for (uint8_t i = 0; i < layout.field_count; ++i) {
        if (!skip_field(r, d, layout.fields[i])) return QUAKE_WALK_CUT;
    }
    return step_tail(r, d, layout.tail);
}

float float_at(const uint8_t* p) {
    uint32_t bits = read_le32(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void note_time(QuakeMessageWalk& walk, QuakeMessageReport& report, float time) {
    if (report.time_count == 0) report.first_time = time;
    report.last_time = time;
    ++report.time_count;
    walk.has_clock = true;
    walk.clock = time;
}

// A server info begins a level: what the report holds of the block so far
// belonged to the level before it.
void note_server_info(QuakeMessageWalk& walk, QuakeMessageReport& report, size_t offset,
                      const QuakeServerInfo& info) {
    walk.protocol = info.protocol;
    walk.protocol_flags = info.protocol_flags;
    walk.has_clock = false;
    walk.clock = 0.0f;
    walk.completed = false;
    report.time_count = 0;
    report.first_time = 0.0f;
    report.last_time = 0.0f;
    report.completion = false;
    report.completion_code = 0;
    report.completion_offset = 0;
    report.completion_has_clock = false;
    report.completion_time = 0.0f;
    report.cutscene = false;
    report.has_server_info = true;
    report.server_info_offset = offset;
    report.server_info = info;
}

void note_completion(QuakeMessageWalk& walk, QuakeMessageReport& report, size_t offset, uint8_t code) {
    if (walk.completed) return;
    walk.completed = true;
    report.completion = true;
    report.completion_code = code;
    report.completion_offset = offset;
    report.completion_has_clock = walk.has_clock;
    report.completion_time = walk.clock;
}

}  // namespace

void begin_quake_message_walk(QuakeMessageWalk& walk) {
    walk = QuakeMessageWalk();
}

QuakeWalkStop read_quake_server_info(const uint8_t* messages, size_t length, size_t pos,
                                     QuakeServerInfo& info) {
    info = QuakeServerInfo();
    if (pos >= length) return QUAKE_WALK_CUT;
    MessageReader r{messages, length, pos + 1};
    uint32_t value;
    if (!read_long(r, value)) return QUAKE_WALK_CUT;
    info.protocol = static_cast<int32_t>(value);
    if (!is_known_protocol(info.protocol)) return QUAKE_WALK_UNKNOWN_PROTOCOL;
    if (info.protocol == QUAKE_PROTOCOL_FLAGGED) {
        if (!read_long(r, info.protocol_flags)) return QUAKE_WALK_CUT;
    }
    if (!read_byte(r, value)) return QUAKE_WALK_CUT;
    info.max_clients = static_cast<uint8_t>(value);
    if (!read_byte(r, value)) return QUAKE_WALK_CUT;
    info.game_type = static_cast<uint8_t>(value);
    if (!read_text(r, info.title_offset, info.title_length)) return QUAKE_WALK_CUT;

    // The model names, then the sound names, each list ended by an empty name.
    for (int* count : {&info.model_count, &info.sound_count}) {
        for (;;) {
            size_t start;
            size_t name_length;
            if (!read_text(r, start, name_length)) return QUAKE_WALK_CUT;
            if (name_length == 0) break;
            if (count == &info.model_count && info.model_count == 0) {
                info.first_model_offset = start;
                info.first_model_length = name_length;
            }
            ++*count;
        }
    }
    info.end = r.pos;
    return QUAKE_WALK_AT_END;
}

void walk_quake_messages(QuakeMessageWalk& walk, const uint8_t* messages, size_t length,
                         QuakeMessageReport& report) {
    report = QuakeMessageReport();
    Dialect d = dialect_of(walk.protocol, walk.protocol_flags);
    MessageReader r{messages, length, 0};
    while (r.pos < length) {
        const size_t start = r.pos;
        const uint8_t code = messages[r.pos++];
        QuakeWalkStop stop;
        QuakeServerInfo info;
        if (code == QUAKE_SVC_SERVER_INFO) {
            stop = read_quake_server_info(messages, length, start, info);
            if (stop == QUAKE_WALK_AT_END) r.pos = info.end;
        } else {
            stop = step_message(r, d, code);
        }
        if (stop == QUAKE_WALK_AT_END && code == QUAKE_SVC_VERSION) {
            int32_t protocol = read_le32_signed(messages + start + 1);
            if (is_known_protocol(protocol)) {
                // The flags stay those of the last server info; only
                // protocol 999 reads them (see dialect_of).
                walk.protocol = protocol;
                d = dialect_of(walk.protocol, walk.protocol_flags);
            } else {
                stop = QUAKE_WALK_UNKNOWN_PROTOCOL;
            }
        }
        if (stop != QUAKE_WALK_AT_END) {
            report.stop = stop;
            report.end = start;
            report.stop_code = code;
            return;
        }
        switch (code) {
        case QUAKE_SVC_TIME: note_time(walk, report, float_at(messages + start + 1)); break;
        case QUAKE_SVC_SERVER_INFO:
            note_server_info(walk, report, start, info);
            d = dialect_of(walk.protocol, walk.protocol_flags);
            break;
        case QUAKE_SVC_INTERMISSION:
        case QUAKE_SVC_FINALE: note_completion(walk, report, start, code); break;
        case QUAKE_SVC_CUTSCENE: report.cutscene = true; break;
        default: break;
        }
    }
    report.end = length;
}

const char* quake_message_name(uint8_t code) {
    if (code & QUAKE_ENTITY_UPDATE_BIT) return "fast update";
    return code < MESSAGE_CODES ? LAYOUTS[code].name : "?";
}
