#include "quake/quake_messages.h"

#include <cstring>
#include <initializer_list>

#include "common/bytes.h"
#include "quake/quake_layouts.h"

namespace {

using namespace quake_layout;

using Dialect = QuakeDialect;

Dialect dialect_of(int32_t protocol, uint32_t flags) {
    return quake_dialect(protocol, flags);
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

// The bytes a field takes whatever the protocol; 0 for a coordinate and an
// angle, whose width the dialect gives, and for a text, which runs to its
// zero byte.
constexpr size_t kind_width(Field field) {
    switch (field) {
    case BYTE:
    case CHAR: return 1;
    case SHORT: return 2;
    case LONG:
    case FLOAT: return 4;
    case COORD:
    case ANGLE:
    case NONE:
    case TEXT: return 0;
    }
    return 0;
}

// The bytes a field of fixed width takes in the dialect; 0 for a text.
[[gnu::always_inline]] inline size_t field_width(const Dialect& d, Field field) {
    return field == COORD ? d.coord : field == ANGLE ? d.angle : kind_width(field);
}

template <size_t N>
constexpr bool has_no_text(const FlaggedField (&fields)[N]) {
    for (const FlaggedField& field : fields) {
        if (field.when_set == TEXT || field.when_clear == TEXT) return false;
    }
    return true;
}
static_assert(has_no_text(ENTITY_UPDATE_FIELDS) && has_no_text(ENTITY_UPDATE_EXTENDED_FIELDS) &&
                  has_no_text(CLIENT_DATA_FIELDS) && has_no_text(SOUND_FIELDS) && has_no_text(FLAGGED_BASELINE_FIELDS),
              "flagged fields are all of fixed width");

// The flagged fields are all of fixed width: their bytes are summed and
// checked once. The tables are constant, so each field folds into a test
// of its bit; this is most of the walk's work, an entity update a message.
template <size_t N>
[[gnu::always_inline]] inline bool skip_flagged_fields(MessageReader& r, const Dialect& d,
                                                       const FlaggedField (&fields)[N], uint32_t bits) {
    size_t width = 0;
#pragma GCC unroll 32
    for (const FlaggedField& field : fields) {
        width += field_width(d, field.bit == ALWAYS || (bits & field.bit) ? field.when_set : field.when_clear);
    }
    return skip_bytes(r, width);
}

// A layout's fixed fields, in a message whose only text, when it has one,
// is its last field (checked below): their widths by kind, summed once a
// message instead of read field by field.
struct FixedShape {
    uint8_t bytes = 0;   // fields whose width no protocol changes
    uint8_t coords = 0;
    uint8_t angles = 0;
    bool text = false;   // a text follows them
};

constexpr FixedShape shape_of(const Field* fields, size_t count) {
    FixedShape shape;
    for (size_t i = 0; i < count; ++i) {
        switch (fields[i]) {
        case COORD: ++shape.coords; break;
        case ANGLE: ++shape.angles; break;
        case TEXT: shape.text = true; break;
        default: shape.bytes = static_cast<uint8_t>(shape.bytes + kind_width(fields[i])); break;
        }
    }
    return shape;
}

constexpr bool text_only_last(const Field* fields, size_t count) {
    for (size_t i = 0; i + 1 < count; ++i) {
        if (fields[i] == TEXT) return false;
    }
    return true;
}

constexpr std::array<FixedShape, MESSAGE_CODES> make_message_shapes() {
    std::array<FixedShape, MESSAGE_CODES> shapes{};
    for (size_t code = 0; code < MESSAGE_CODES; ++code) {
        shapes[code] = shape_of(LAYOUTS[code].fields, LAYOUTS[code].field_count);
    }
    return shapes;
}
constexpr std::array<FixedShape, MESSAGE_CODES> MESSAGE_SHAPES = make_message_shapes();

constexpr std::array<FixedShape, TEMP_ENTITY_TYPES> make_temp_entity_shapes() {
    std::array<FixedShape, TEMP_ENTITY_TYPES> shapes{};
    for (size_t type = 0; type < TEMP_ENTITY_TYPES; ++type) {
        Field kinds[7] = {};
        for (size_t i = 0; i < TEMP_ENTITY_LAYOUTS[type].field_count; ++i) kinds[i] = TEMP_ENTITY_LAYOUTS[type].fields[i].kind;
        shapes[type] = shape_of(kinds, TEMP_ENTITY_LAYOUTS[type].field_count);
    }
    return shapes;
}
constexpr std::array<FixedShape, TEMP_ENTITY_TYPES> TEMP_ENTITY_SHAPES = make_temp_entity_shapes();

constexpr bool texts_come_last() {
    for (const MessageLayout& layout : LAYOUTS) {
        if (!text_only_last(layout.fields, layout.field_count)) return false;
    }
    for (const FixedShape& shape : TEMP_ENTITY_SHAPES) {
        if (shape.text) return false;
    }
    return true;
}
static_assert(texts_come_last(), "a message's text is its last fixed field, and no temp entity has one");

[[gnu::always_inline]] inline bool skip_shape(MessageReader& r, const Dialect& d, const FixedShape& shape) {
    if (!skip_bytes(r, shape.bytes + shape.coords * d.coord + shape.angles * d.angle)) return false;
    size_t start;
    size_t text_length;
    return !shape.text || read_text(r, start, text_length);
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
        if (!skip_shape(r, d, TEMP_ENTITY_SHAPES[type])) return QUAKE_WALK_CUT;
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
    if (!skip_shape(r, d, MESSAGE_SHAPES[code])) return QUAKE_WALK_CUT;
    return step_tail(r, d, LAYOUTS[code].tail);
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
// A new level's client holds no scoreboard and no stats.
void clear_scoreboard(QuakeScoreboard& board, uint8_t max_clients) {
    board.max_clients = max_clients;
    board.tallies = QuakeTallies();
    board.tallies_at_completion = QuakeTallies();
    board.has_view_slot = false;
    board.view_slot = 0;
    std::memset(board.name_length, 0, sizeof board.name_length);
    std::memset(board.frags, 0, sizeof board.frags);
}

// The stats the status bar shows of the level, by stat number.
int tally_of_stat(uint8_t stat) {
    switch (stat) {
    case 11: return QUAKE_TOTAL_SECRETS;
    case 12: return QUAKE_MONSTERS;
    case 13: return QUAKE_SECRETS;
    case 14: return QUAKE_KILLS;
    default: return -1;
    }
}

void count_on(QuakeTallies& tallies, int tally) {
    tallies.known[tally] = true;
    // A wrap, not an overflow, however many the messages.
    tallies.value[tally] = static_cast<int32_t>(static_cast<uint32_t>(tallies.value[tally]) + 1u);
}

// The scoreboard's messages, whole in the block: `start` is the code byte,
// `end` the byte after the message.
void note_scoreboard(QuakeScoreboard& board, const uint8_t* messages, size_t start, size_t end, uint8_t code) {
    switch (code) {
    case QUAKE_SVC_UPDATE_STAT: {
        int tally = tally_of_stat(messages[start + 1]);
        if (tally < 0) return;
        board.tallies.known[tally] = true;
        board.tallies.value[tally] = read_le32_signed(messages + start + 2);
        return;
    }
    case QUAKE_SVC_KILLED_MONSTER: count_on(board.tallies, QUAKE_KILLS); return;
    case QUAKE_SVC_FOUND_SECRET: count_on(board.tallies, QUAKE_SECRETS); return;
    case QUAKE_SVC_SET_VIEW: {
        int32_t entity = static_cast<int16_t>(read_le16(messages + start + 1));
        if (!board.has_view_slot && entity >= 1 && entity <= board.max_clients) {
            board.has_view_slot = true;
            board.view_slot = entity - 1;
        }
        return;
    }
    case QUAKE_SVC_UPDATE_NAME: {
        uint8_t slot = messages[start + 1];
        if (slot >= board.max_clients) return;
        // The name runs from after the slot to its zero byte, the message's last.
        size_t length = end - 1 - (start + 2);
        if (length > QUAKE_NAME_MAX) length = QUAKE_NAME_MAX;
        std::memcpy(board.names[slot], messages + start + 2, length);
        board.name_length[slot] = static_cast<uint8_t>(length);
        return;
    }
    case QUAKE_SVC_UPDATE_FRAGS: {
        uint8_t slot = messages[start + 1];
        if (slot >= board.max_clients) return;
        board.frags[slot] = static_cast<int16_t>(read_le16(messages + start + 2));
        return;
    }
    default: return;
    }
}

void note_server_info(QuakeMessageWalk& walk, QuakeMessageReport& report, size_t offset,
                      const QuakeServerInfo& info) {
    clear_scoreboard(walk.scoreboard, info.max_clients);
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
    walk.scoreboard.tallies_at_completion = walk.scoreboard.tallies;
    report.completion = true;
    report.completion_code = code;
    report.completion_offset = offset;
    report.completion_has_clock = walk.has_clock;
    report.completion_time = walk.clock;
}

// The messages the walk takes note of.
constexpr uint64_t noted(std::initializer_list<int> codes) {
    uint64_t mask = 0;
    for (int code : codes) mask |= uint64_t{1} << code;
    return mask;
}
constexpr uint64_t NOTED_CODES =
    noted({QUAKE_SVC_TIME, QUAKE_SVC_SERVER_INFO, QUAKE_SVC_INTERMISSION, QUAKE_SVC_FINALE, QUAKE_SVC_CUTSCENE,
           QUAKE_SVC_UPDATE_STAT, QUAKE_SVC_KILLED_MONSTER, QUAKE_SVC_FOUND_SECRET, QUAKE_SVC_SET_VIEW,
           QUAKE_SVC_UPDATE_NAME, QUAKE_SVC_UPDATE_FRAGS});

}  // namespace

void begin_quake_message_walk(QuakeMessageWalk& walk) {
    walk.protocol = QUAKE_PROTOCOL_ID;
    walk.protocol_flags = 0;
    walk.has_clock = false;
    walk.clock = 0.0f;
    walk.completed = false;
    // No slot before a server info says how many there are.
    clear_scoreboard(walk.scoreboard, 0);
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
        // Most messages are entity updates and sounds, which say nothing
        // here: one test of a mask passes them by.
        if (code >= 64 || !((NOTED_CODES >> code) & 1u)) continue;
        switch (code) {
        case QUAKE_SVC_TIME: note_time(walk, report, float_at(messages + start + 1)); break;
        case QUAKE_SVC_SERVER_INFO:
            note_server_info(walk, report, start, info);
            d = dialect_of(walk.protocol, walk.protocol_flags);
            break;
        case QUAKE_SVC_INTERMISSION:
        case QUAKE_SVC_FINALE: note_completion(walk, report, start, code); break;
        case QUAKE_SVC_CUTSCENE: report.cutscene = true; break;
        case QUAKE_SVC_UPDATE_STAT:
        case QUAKE_SVC_KILLED_MONSTER:
        case QUAKE_SVC_FOUND_SECRET:
        case QUAKE_SVC_SET_VIEW:
        case QUAKE_SVC_UPDATE_NAME:
        case QUAKE_SVC_UPDATE_FRAGS: note_scoreboard(walk.scoreboard, messages, start, r.pos, code); break;
        default: break;
        }
    }
    report.end = length;
}

size_t quake_message_end(const uint8_t* messages, size_t length, size_t pos, int32_t protocol, uint32_t flags) {
    if (pos >= length) return 0;
    uint8_t code = messages[pos];
    if (code == QUAKE_SVC_SERVER_INFO) {
        QuakeServerInfo info;
        return read_quake_server_info(messages, length, pos, info) == QUAKE_WALK_AT_END ? info.end : 0;
    }
    MessageReader r{messages, length, pos + 1};
    return step_message(r, dialect_of(protocol, flags), code) == QUAKE_WALK_AT_END ? r.pos : 0;
}

const char* quake_message_name(uint8_t code) {
    if (code & QUAKE_ENTITY_UPDATE_BIT) return "fast update";
    return code < MESSAGE_CODES ? LAYOUTS[code].name : "?";
}

QuakeDialect quake_dialect(int32_t protocol, uint32_t flags) {
    QuakeDialect d{2, 1, protocol != QUAKE_PROTOCOL_ID};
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

bool is_known_quake_protocol(int32_t protocol) {
    return is_known_protocol(protocol);
}
