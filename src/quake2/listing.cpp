#include "quake2/listing.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/interrupt.h"
#include "quake2/delta_layouts.h"
#include "quake2/message_layouts.h"
#include "quake2/message_walker.h"

namespace {

constexpr int STATS = MAX_STATS;
constexpr std::string_view STAT_NAMES[STATS] = {
    "stat0", "stat1", "stat2", "stat3", "stat4", "stat5", "stat6", "stat7",
    "stat8", "stat9", "stat10", "stat11", "stat12", "stat13", "stat14", "stat15",
    "stat16", "stat17", "stat18", "stat19", "stat20", "stat21", "stat22", "stat23",
    "stat24", "stat25", "stat26", "stat27", "stat28", "stat29", "stat30", "stat31",
};

// The names of the entity lines inside a packet-entities list.
constexpr const char* ENTITY_LINE = "entity";
constexpr const char* END_LINE = "end";
constexpr std::string_view PLAYER_INFO_LINE = MESSAGE_LAYOUTS[SVC_PLAYER_INFO].name;

// What the listing carries from block to block: the protocol in force, and
// whether a server data of a protocol these layouts do not describe has
// ended the decoding (every message after it is raw).
struct Quake2Sizes {
    int32_t protocol = NEWEST_PROTOCOL;
    bool undecodable = false;
    bool first_block = true;
};

// The test release numbered its messages otherwise: its server data is
// code 7 (a disconnect in the later protocols), with protocol 25. A
// recording that opens so is none of these layouts.
constexpr uint8_t TEST_RELEASE_SERVER_DATA = 7;

bool opens_test_release(const uint8_t* bytes, size_t length) {
    if (length < 5 || bytes[0] != TEST_RELEASE_SERVER_DATA) return false;
    int32_t protocol = read_le32_signed(bytes + 1);
    return protocol > 0 && protocol < OLDEST_PROTOCOL;
}

bool decodable_protocol(int32_t protocol) {
    return protocol >= OLDEST_PROTOCOL && protocol <= NEWEST_PROTOCOL;
}

// ---------------------------------------------------------------------------
// Decoding. Every read checks the bytes left first.

struct Cursor {
    const uint8_t* bytes;
    size_t length;
    size_t pos;
};

const uint8_t* take(Cursor& c, size_t count) {
    if (count > c.length - c.pos) return nullptr;
    const uint8_t* at = c.bytes + c.pos;
    c.pos += count;
    return at;
}

bool take_text(Cursor& c, ListingText& out) {
    size_t end;
    if (!find_text_end(c.bytes, c.length, c.pos, end)) return false;
    append_quoted(out, c.bytes + c.pos, end - c.pos);
    c.pos = end + 1;
    return true;
}

void open_field(ListingText& out, std::string_view name) {
    char* at = out.room(name.size() + 2);
    at[0] = ' ';
    copy_listing_bytes(at + 1, name.data(), name.size());
    at[name.size() + 1] = '=';
    out.size += name.size() + 2;
}

void append_mask(ListingText& out, uint32_t bits) {
    uint8_t b[4];
    write_le32(b, bits);
    append_listing_value(out, LV_U32, b);
}

// `name=` and `count` values of `kind`, with one check of the room.
bool decode_values(Cursor& c, ListingValue kind, int count, std::string_view name, ListingText& out) {
    const size_t width = listing_value_width(kind);
    const size_t n = static_cast<size_t>(count);
    if (n * width > c.length - c.pos) return false;
    char* at = out.room(name.size() + 2 + n * (LISTING_VALUE_MAX + 1));
    *at++ = ' ';
    copy_listing_bytes(at, name.data(), name.size());
    at += name.size();
    *at++ = '=';
    const uint8_t* value = c.bytes + c.pos;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) *at++ = ',';
        at = write_listing_value(at, kind, value + i * width);
    }
    c.pos += n * width;
    out.advance(at);
    return true;
}

template <size_t N>
bool decode_delta_fields(Cursor& c, const DeltaField (&fields)[N], uint32_t bits, ListingText& out) {
    for (const DeltaField& f : fields) {
        if ((bits & f.bit) && !decode_values(c, f.kind, f.count, f.name, out)) return false;
    }
    return true;
}

// The kind a paired field takes with the bits of `bits`; false when
// neither is set.
bool paired_kind(const PairedField& pair, uint32_t bits, ListingValue& kind) {
    bool short_form = bits & pair.short_bit;
    bool long_form = bits & pair.long_bit;
    kind = short_form && long_form ? LV_S32 : long_form ? LV_U16 : LV_U8;
    return short_form || long_form;
}

// The mask and number of an entity delta.
bool decode_entity_header(Cursor& c, uint32_t& bits, uint32_t& number) {
    const uint8_t* at = take(c, 1);
    if (at == nullptr) return false;
    bits = *at;
    for (uint32_t more : {U_MOREBITS1, U_MOREBITS2, U_MOREBITS3}) {
        if (!(bits & more)) break;
        if ((at = take(c, 1)) == nullptr) return false;
        bits |= static_cast<uint32_t>(*at) << (more == U_MOREBITS1 ? 8 : more == U_MOREBITS2 ? 16 : 24);
    }
    if (bits & U_NUMBER16) {
        if ((at = take(c, 2)) == nullptr) return false;
        number = read_le16(at);
    } else {
        if ((at = take(c, 1)) == nullptr) return false;
        number = *at;
    }
    return true;
}

template <size_t N>
constexpr uint32_t table_bits(const DeltaField (&fields)[N]) {
    uint32_t bits = 0;
    for (const DeltaField& f : fields) bits |= f.bit;
    return bits;
}

// The mask the build gives an entity delta whose listing has no bits=: the
// bits of the fields given, each paired field in the narrowest width its
// value fits, a short number above 255, and the mask bytes these need.
// `paired` holds the paired fields' bits that the values ask for.
uint32_t implied_entity_bits(uint32_t bits, uint32_t number, uint32_t paired) {
    uint32_t implied = bits & (table_bits(ENTITY_FIELDS_BEFORE_PAIRS) | table_bits(ENTITY_FIELDS_AFTER_PAIRS));
    implied |= paired;
    if (number > 0xFF) implied |= U_NUMBER16;
    if ((implied >> 24) != 0) implied |= U_MOREBITS3;
    if ((implied >> 16) != 0) implied |= U_MOREBITS2;
    if (((implied >> 8) & 0xFF) != 0) implied |= U_MOREBITS1;
    return implied;
}

// The fields of an entity delta; `paired` receives the bits that the
// narrowest width of each paired field's value takes.
bool decode_entity_fields(Cursor& c, uint32_t bits, ListingText& out, uint32_t& paired) {
    paired = 0;
    if (!decode_delta_fields(c, ENTITY_FIELDS_BEFORE_PAIRS, bits, out)) return false;
    for (const PairedField& pair : ENTITY_PAIRED_FIELDS) {
        ListingValue kind;
        if (!paired_kind(pair, bits, kind)) continue;
        const uint8_t* at = c.length - c.pos >= listing_value_width(kind) ? c.bytes + c.pos : nullptr;
        if (!decode_values(c, kind, 1, pair.name, out)) return false;
        int64_t value = kind == LV_U8 ? at[0] : kind == LV_U16 ? read_le16(at) : read_le32_signed(at);
        paired |= value >= 0 && value <= 0xFF ? pair.short_bit
                  : value >= 0 && value <= 0xFFFF ? pair.long_bit
                                                   : pair.short_bit | pair.long_bit;
    }
    return decode_delta_fields(c, ENTITY_FIELDS_AFTER_PAIRS, bits, out);
}

// An entity delta's bits=, number= and fields; bits= only where the build
// would not give the same mask without it (see implied_entity_bits).
bool decode_entity(Cursor& c, uint32_t bits, uint32_t number, ListingText& out) {
    size_t bits_at = out.size;
    out.append(" number=");
    append_decimal(out, number);
    uint32_t paired;
    if (!decode_entity_fields(c, bits, out, paired)) return false;
    if (implied_entity_bits(bits, number, paired) != bits) {
        char mask[LISTING_VALUE_MAX + 6] = " bits=";
        uint8_t b[4];
        write_le32(b, bits);
        char* end = write_listing_value(mask + 6, LV_U32, b);
        out.insert(bits_at, std::string_view(mask, static_cast<size_t>(end - mask)));
    }
    return true;
}

// A packet-entities list: one line an entity, then the end mark (an
// entity number of 0, whose mask announces no fields whatever it says).
bool decode_entity_list(Cursor& c, ListingText& out) {
    for (;;) {
        uint32_t bits;
        uint32_t number;
        if (!decode_entity_header(c, bits, number)) return false;
        if (number == 0) {
            out.append(END_LINE);
            if (bits != 0) {
                out.append(" bits=");
                append_mask(out, bits);
            }
            return true;
        }
        out.append(ENTITY_LINE);
        if (!decode_entity(c, bits, number, out)) return false;
        out.push_back('\n');
    }
}

bool decode_player_info(Cursor& c, ListingText& out) {
    const uint8_t* at = take(c, 2);
    if (at == nullptr) return false;
    uint32_t bits = read_le16(at);
    // bits= only for flags no field stands for: the build sets the others
    // from the fields given.
    if ((bits & ~table_bits(PLAYER_STATE_FIELDS)) != 0) {
        out.append(" bits=");
        append_mask(out, bits);
    }
    if (!decode_delta_fields(c, PLAYER_STATE_FIELDS, bits, out)) return false;
    if ((at = take(c, 4)) == nullptr) return false;
    uint32_t stats = read_le32(at);
    for (int stat = 0; stat < STATS; ++stat) {
        if (!(stats & (1u << stat))) continue;
        if ((at = take(c, 2)) == nullptr) return false;
        out.push_back(' ');
        out.append(STAT_NAMES[stat]);
        out.push_back('=');
        append_listing_value(out, LV_S16, at);
    }
    return true;
}

// The fields [from, to) of a message's layout.
bool decode_fields(Cursor& c, const MessageLayout& layout, int from, int to, ListingText& out) {
    for (int i = from; i < to; ++i) {
        const MessageField& f = layout.fields[i];
        if (f.text) {
            open_field(out, f.name);
            if (!take_text(c, out)) return false;
        } else if (!decode_values(c, f.kind, 1, f.name, out)) {
            return false;
        }
    }
    return true;
}

// Steam (type 40) carries a `wait` unless its id, its first field, is -1.
bool steam_has_wait(const uint8_t* payload) {
    return static_cast<int16_t>(read_le16(payload)) != STEAM_WITHOUT_WAIT;
}

enum class Decoded { message, raw_byte, failed };

// Decodes the message at `c.pos` into one line (or, for a packet-entities
// list, a line for the list and one for each entity). raw_byte: a code that
// is no message, or a temp entity of a type the game does not know: the
// walk goes on after `c.pos`, which is set past the bytes to show raw.
Decoded decode_message(Cursor& c, Quake2Sizes& s, ListingText& out) {
    const size_t start = c.pos;
    const uint8_t code = c.bytes[c.pos++];
    if (code == SVC_BAD || code >= MESSAGE_CODES) return Decoded::raw_byte;
    const MessageLayout& layout = MESSAGE_LAYOUTS[code];
    out.append(layout.name);
    if (code == SVC_SERVER_DATA) {
        if (c.length - c.pos < 4) return Decoded::failed;
        if (!decodable_protocol(read_le32_signed(c.bytes + c.pos))) {
            s.undecodable = true;
            return Decoded::failed;
        }
    }
    if (layout.fixed) {
        if (!decode_fields(c, layout, 0, layout.count, out)) return Decoded::failed;
        if (code == SVC_SERVER_DATA) s.protocol = read_le32_signed(c.bytes + start + 1);
        return Decoded::message;
    }
    const uint8_t* at;
    switch (code) {
        case SVC_TEMP_ENTITY: {
            if ((at = take(c, 1)) == nullptr) return Decoded::failed;
            const uint8_t type = *at;
            if (type >= TEMP_ENTITY_TYPES || !TEMP_ENTITY_LAYOUTS[type].known) {
                c.pos = start + 2;
                return Decoded::raw_byte;
            }
            out.append(" type=");
            append_listing_value(out, LV_U8, at);
            const size_t payload = c.pos;
            const TempEntityLayout& layout = TEMP_ENTITY_LAYOUTS[type];
            for (uint8_t i = 0; i < layout.field_count; ++i) {
                const TempEntityField& f = layout.fields[i];
                if (!decode_values(c, f.kind, f.count, f.name, out)) return Decoded::failed;
            }
            if (type == TE_STEAM && steam_has_wait(c.bytes + payload) &&
                !decode_values(c, STEAM_WAIT.kind, STEAM_WAIT.count, STEAM_WAIT.name, out)) {
                return Decoded::failed;
            }
            return Decoded::message;
        }
        case SVC_INVENTORY:
            return decode_values(c, INVENTORY_ITEM, INVENTORY_ITEMS, "inventory", out) ? Decoded::message
                                                                                      : Decoded::failed;
        case SVC_SOUND: {
            if ((at = take(c, 1)) == nullptr) return Decoded::failed;
            uint32_t bits = *at;
            if ((bits & ~table_bits(SOUND_FIELDS)) != 0) {
                out.append(" bits=");
                append_mask(out, bits);
            }
            if (!decode_fields(c, layout, 0, layout.count, out)) return Decoded::failed;
            return decode_delta_fields(c, SOUND_FIELDS, bits, out) ? Decoded::message : Decoded::failed;
        }
        case SVC_SPAWN_BASELINE: {
            uint32_t bits;
            uint32_t number;
            if (!decode_entity_header(c, bits, number)) return Decoded::failed;
            return decode_entity(c, bits, number, out) ? Decoded::message : Decoded::failed;
        }
        case SVC_DOWNLOAD: {
            if ((at = take(c, 2)) == nullptr) return Decoded::failed;
            int32_t size = static_cast<int16_t>(read_le16(at));
            // The size is shown where no data stands for it.
            if (size <= 0) {
                open_field(out, layout.fields[0].name);
                append_listing_value(out, layout.fields[0].kind, at);
            }
            if (!decode_fields(c, layout, 1, 2, out)) return Decoded::failed;
            if (size > 0) {
                if ((at = take(c, static_cast<size_t>(size))) == nullptr) return Decoded::failed;
                out.append(" data=");
                append_hex(out, at, static_cast<size_t>(size));
            }
            return Decoded::message;
        }
        case SVC_PLAYER_INFO:
            return decode_player_info(c, out) ? Decoded::message : Decoded::failed;
        case SVC_PACKET_ENTITIES:
        case SVC_DELTA_PACKET_ENTITIES:
            out.push_back('\n');
            return decode_entity_list(c, out) ? Decoded::message : Decoded::failed;
        case SVC_FRAME: {
            if (!decode_fields(c, layout, 0, s.protocol != OLDEST_PROTOCOL ? 3 : 2, out)) return Decoded::failed;
            if ((at = take(c, 1)) == nullptr) return Decoded::failed;
            size_t count = *at;
            if ((at = take(c, count)) == nullptr) return Decoded::failed;
            out.append(" areabits=");
            append_hex(out, at, count);
            return Decoded::message;
        }
        default: break;
    }
    return Decoded::failed;
}

void decode_block_messages(const uint8_t* bytes, size_t length, Quake2Sizes& s, ListingText& out) {
    Cursor c{bytes, length, 0};
    size_t raw_from = 0;  // the first byte of a run of raw bytes not yet written
    if (s.first_block && opens_test_release(bytes, length)) s.undecodable = true;
    s.first_block = false;
    while (c.pos < length && !s.undecodable) {
        size_t start = c.pos;
        size_t line_start = out.size;
        Decoded decoded = decode_message(c, s, out);
        if (decoded == Decoded::message) {
            // Raw bytes before it go first.
            if (raw_from < start) {
                std::string message(out.view().substr(line_start));
                out.resize(line_start);
                append_raw_lines(out, bytes + raw_from, start - raw_from);
                out.append(message);
            }
            out.push_back('\n');
            raw_from = c.pos;
            continue;
        }
        out.resize(line_start);
        if (decoded == Decoded::failed) {
            c.pos = length;
            break;
        }
        if (c.pos > length) c.pos = length;
    }
    if (s.undecodable) c.pos = length;
    if (raw_from < c.pos) append_raw_lines(out, bytes + raw_from, c.pos - raw_from);
}

void append_offset_line(ListingText& out, const char* name, int64_t offset) {
    out.append(name);
    out.append(" offset=");
    append_decimal(out, offset);
}

}  // namespace

int64_t quake2_listing_message_end(const uint8_t* bytes, size_t length, size_t pos, int32_t protocol) {
    if (pos >= length) return -1;
    Cursor c{bytes, length, pos};
    Quake2Sizes s;
    s.protocol = protocol;
    ListingText line;
    Decoded decoded = decode_message(c, s, line);
    if (decoded == Decoded::failed && !s.undecodable) return -1;
    if (decoded == Decoded::failed) return -2;  // server data of another protocol
    return static_cast<int64_t>(c.pos);
}

bool dump_quake2_demo(DemoInput& input, ListingWriter& out) {
    out.text.append(LISTING_FORMAT_NAME);
    out.text.append(joined(" ", std::to_string(LISTING_FORMAT_VERSION), " ", QUAKE2_LISTING_GAME, "\n"));
    Quake2Sizes s;
    size_t available;
    const uint8_t* bytes;
    for (;;) {
        bytes = demo_available(input, LENGTH_FIELD_SIZE + MAX_BLOCK_LENGTH, available);
        if (available < static_cast<size_t>(LENGTH_FIELD_SIZE)) break;
        int32_t length = read_le32_signed(bytes);
        if (length == -1) {
            // The end of a recording.
            append_offset_line(out.text, "endblock", input.offset);
            out.text.push_back('\n');
            demo_advance(input, LENGTH_FIELD_SIZE);
            continue;
        }
        if (length < 0 || length > MAX_BLOCK_LENGTH) break;
        size_t messages = available - LENGTH_FIELD_SIZE;
        if (messages > static_cast<size_t>(length)) messages = static_cast<size_t>(length);
        append_offset_line(out.text, "block", input.offset);
        if (messages != static_cast<size_t>(length)) {
            out.text.append(" length=");
            append_decimal(out.text, length);
        }
        out.text.push_back('\n');
        decode_block_messages(bytes + LENGTH_FIELD_SIZE, messages, s, out.text);
        demo_advance(input, LENGTH_FIELD_SIZE + messages);
        flush_listing(out);
        if (interrupted()) break;
    }
    bytes = demo_available(input, 1, available);
    if (available > 0 && !interrupted()) {
        append_offset_line(out.text, "tail", input.offset);
        out.text.push_back('\n');
        while (!interrupted()) {
            bytes = demo_available(input, DEMO_INPUT_MAX_REQUEST / 2, available);
            if (available == 0) break;
            append_raw_lines(out.text, bytes, available);
            demo_advance(input, available);
            flush_listing(out);
        }
    }
    flush_listing(out, true);
    return !input.read_failed && !out.failed;
}

// ---------------------------------------------------------------------------
// Encoding.

namespace {

using Encoding = ListingEncoding;

bool encode_values(Encoding& e, ListingValue kind, int count, std::string_view name, std::vector<uint8_t>& out) {
    for (int i = 0; i < count; ++i) {
        if (!encode_listing_value(e, kind, name, out)) return false;
    }
    return finish_values(e);
}

bool encode_text_field(Encoding& e, std::string_view name, std::vector<uint8_t>& out) {
    std::string_view item;
    return next_value(e, name, item) && encode_text(e, item, name, out) && finish_values(e);
}

bool encode_hex_field(Encoding& e, std::string_view name, std::vector<uint8_t>& out, size_t& count) {
    ListingToken* token = find_token(e.line, name);
    if (token == nullptr) {
        e.error = joined("missing field ", name);
        return false;
    }
    size_t before = out.size();
    if (!parse_hex(token->value, out, e.error)) {
        e.error = joined(name, ": ", e.error);
        return false;
    }
    count = out.size() - before;
    return true;
}

// The fields [from, to) of a message's layout.
bool encode_fields(Encoding& e, const MessageLayout& layout, int from, int to, std::vector<uint8_t>& out) {
    for (int i = from; i < to; ++i) {
        const MessageField& f = layout.fields[i];
        if (f.text ? !encode_text_field(e, f.name, out) : !encode_values(e, f.kind, 1, f.name, out)) return false;
    }
    return true;
}

// Reads `bits=`, 0 when it is not given.
bool read_bits(Encoding& e, uint32_t max, uint32_t& bits) {
    bits = 0;
    ListingToken* token = find_token(e.line, "bits");
    if (token == nullptr) return true;
    int64_t value;
    if (!parse_listing_integer(token->value, 0, max, value, e.error)) {
        e.error = joined("bits: ", e.error);
        return false;
    }
    bits = static_cast<uint32_t>(value);
    return true;
}

// The bits of the fields given are set, those of the fields not given
// cleared; bits no field of the table has stay as `bits` has them.
template <size_t N>
void settle_delta_bits(const ListingLine& line, const DeltaField (&fields)[N], uint32_t& bits) {
    for (const DeltaField& f : fields) bits &= ~f.bit;
    for (const DeltaField& f : fields) {
        if (peek_token(line, f.name) != nullptr) bits |= f.bit;
    }
}

template <size_t N>
bool encode_delta_fields(Encoding& e, const DeltaField (&fields)[N], uint32_t bits, std::vector<uint8_t>& out) {
    for (const DeltaField& f : fields) {
        if ((bits & f.bit) && !encode_values(e, f.kind, f.count, f.name, out)) return false;
    }
    return true;
}

bool value_fits(ListingValue kind, std::string_view text) {
    uint8_t value[4];
    std::string ignored;
    return parse_listing_value(kind, text, value, ignored);
}

// Writes an entity delta's mask bytes and number at `out` (room for six
// bytes) and returns their end. The mask bytes that `bits` announces are
// sent, and any more its bits need.
uint8_t* write_entity_header(uint32_t bits, uint32_t number, uint8_t* out) {
    if ((bits & U_MOREBITS3) || (bits >> 24) != 0) bits |= U_MOREBITS3;
    if ((bits & U_MOREBITS2) || (bits >> 16) != 0) bits |= U_MOREBITS2;
    if ((bits & U_MOREBITS1) || ((bits >> 8) & 0xFF) != 0) bits |= U_MOREBITS1;
    *out++ = static_cast<uint8_t>(bits);
    if (bits & U_MOREBITS1) *out++ = static_cast<uint8_t>(bits >> 8);
    if (bits & U_MOREBITS2) *out++ = static_cast<uint8_t>(bits >> 16);
    if (bits & U_MOREBITS3) *out++ = static_cast<uint8_t>(bits >> 24);
    *out++ = static_cast<uint8_t>(number);
    if (bits & U_NUMBER16) *out++ = static_cast<uint8_t>(number >> 8);
    return out;
}

void write_entity_header(uint32_t bits, uint32_t number, std::vector<uint8_t>& out) {
    uint8_t header[6];
    out.insert(out.end(), header, write_entity_header(bits, number, header));
}

// ---------------------------------------------------------------------------
// Quick encodings of the lines that make most of a listing: entity deltas
// and player info. Each token of the line is mapped to its field in one
// probe, and the message is encoded from the fields so found. They take
// only lines that are well formed (every token a field of the message, none
// twice, every value in range, every field of a set bit given); any other
// line is left to the encoding that asks for each field by name, which
// gives the same bytes and says what is wrong. Nothing is changed when they
// leave a line.

// The names of an entity delta's fields by place: bits, number, then the
// tables' fields in order.
constexpr int QUICK_BITS = 0;
constexpr int QUICK_NUMBER = 1;
constexpr int QUICK_FIRST_FIELD = 2;
constexpr size_t ENTITY_QUICK_FIELDS = 2 + std::size(ENTITY_FIELDS_BEFORE_PAIRS) + std::size(ENTITY_PAIRED_FIELDS) +
                                       std::size(ENTITY_FIELDS_AFTER_PAIRS);
constexpr FieldNameSet make_entity_names() {
    FieldNameSet set;
    add_field_name(set, "bits");
    add_field_name(set, "number");
    for (const DeltaField& f : ENTITY_FIELDS_BEFORE_PAIRS) add_field_name(set, f.name);
    for (const PairedField& f : ENTITY_PAIRED_FIELDS) add_field_name(set, f.name);
    for (const DeltaField& f : ENTITY_FIELDS_AFTER_PAIRS) add_field_name(set, f.name);
    return set;
}
constexpr FieldNameSet ENTITY_NAMES = make_entity_names();
static_assert(ENTITY_NAMES.count == ENTITY_QUICK_FIELDS && ENTITY_QUICK_FIELDS <= 32, "one bit a field");

// The names of player info's fields by place: bits, the table's fields,
// then stat0 to stat31.
constexpr size_t PLAYER_QUICK_STATS = 1 + std::size(PLAYER_STATE_FIELDS);
constexpr FieldNameSet make_player_names() {
    FieldNameSet set;
    add_field_name(set, "bits");
    for (const DeltaField& f : PLAYER_STATE_FIELDS) add_field_name(set, f.name);
    for (std::string_view name : STAT_NAMES) add_field_name(set, name);
    return set;
}
constexpr FieldNameSet PLAYER_NAMES = make_player_names();
static_assert(PLAYER_NAMES.count == PLAYER_QUICK_STATS + STATS && PLAYER_NAMES.count <= 64, "one bit a field");

// Maps the line's tokens to their places in `names`; false when a token is
// none of them or comes twice.
bool map_tokens(const ListingLine& line, const FieldNameSet& names, std::string_view* values, uint64_t& given) {
    given = 0;
    for (const ListingToken& token : line.tokens) {
        int place = field_name_place(names, token.field);
        if (place < 0 || (given >> place & 1)) return false;
        given |= uint64_t{1} << place;
        values[place] = token.value;
    }
    return true;
}

void mark_tokens_used(ListingLine& line) {
    for (ListingToken& token : line.tokens) token.used = true;
}

// `count` values of `kind` from a comma list of exactly that many, stored
// at `out`, which has room for four bytes a value.
bool quick_values(std::string_view text, ListingValue kind, int count, std::string& error, uint8_t*& out) {
    uint32_t value;
    if (count == 1) {
        // One value: a list or a quote is no number.
        if (!quick_listing_value(kind, text, value, error)) return false;
        out = store_listing_value(out, kind, value);
        return true;
    }
    uint8_t* p = out;
    const char* item = text.data();
    const char* const end = item + text.size();
    for (int i = 0; i < count; ++i) {
        const char* comma = item;
        while (comma < end && *comma != ',') ++comma;
        if ((comma == end) != (i == count - 1)) return false;
        // A quote is no number.
        if (!quick_listing_value(kind, std::string_view(item, static_cast<size_t>(comma - item)), value, error)) {
            return false;
        }
        p = store_listing_value(p, kind, value);
        item = comma + 1;
    }
    out = p;
    return true;
}

// The table's places among the places of `given`, from `first`.
template <size_t N>
constexpr uint64_t table_places(const DeltaField (&)[N], int first, uint64_t given) {
    static_assert(N < 64, "a place a field");
    return (given >> first) & ((uint64_t{1} << N) - 1);
}

// The table's bits: those of the fields given set, the others cleared.
template <size_t N>
void settle_quick_bits(const DeltaField (&fields)[N], uint32_t table, int first, uint64_t given, uint32_t& bits) {
    bits &= ~table;  // table_bits(fields), a constant of the caller's
    for (uint64_t places = table_places(fields, first, given); places != 0; places &= places - 1) {
        bits |= fields[__builtin_ctzll(places)].bit;
    }
}

constexpr uint32_t BEFORE_PAIRS_BITS = table_bits(ENTITY_FIELDS_BEFORE_PAIRS);
constexpr uint32_t AFTER_PAIRS_BITS = table_bits(ENTITY_FIELDS_AFTER_PAIRS);
constexpr uint32_t PLAYER_STATE_BITS = table_bits(PLAYER_STATE_FIELDS);

// Whether every field of the table has a bit of its own, none of `others`:
// then the bits settle_quick_bits sets are those of the fields given.
template <size_t N>
constexpr bool bits_of_their_own(const DeltaField (&fields)[N], uint32_t others) {
    uint32_t seen = others;
    for (const DeltaField& f : fields) {
        if (f.bit == 0 || (f.bit & (f.bit - 1)) != 0 || (seen & f.bit) != 0) return false;
        seen |= f.bit;
    }
    return true;
}

constexpr uint32_t paired_bits() {
    uint32_t bits = 0;
    for (const PairedField& pair : ENTITY_PAIRED_FIELDS) bits |= pair.short_bit | pair.long_bit;
    return bits;
}
static_assert(bits_of_their_own(ENTITY_FIELDS_BEFORE_PAIRS, paired_bits() | U_NUMBER16) &&
                  bits_of_their_own(ENTITY_FIELDS_AFTER_PAIRS,
                                    paired_bits() | U_NUMBER16 | table_bits(ENTITY_FIELDS_BEFORE_PAIRS)),
              "an entity field's bit is its own");

// The bytes the table's fields take at most, four a value.
template <size_t N>
constexpr size_t quick_fields_room(const DeltaField (&fields)[N]) {
    size_t room = 0;
    for (const DeltaField& f : fields) room += 4u * f.count;
    return room;
}

// The table's fields given, in its order, stored at `out` (room for
// quick_fields_room). After settle_quick_bits they are the fields whose
// bits are set.
template <size_t N>
bool encode_quick_fields(const DeltaField (&fields)[N], int first, const std::string_view* values, uint64_t given,
                         std::string& error, uint8_t*& out) {
    for (uint64_t places = table_places(fields, first, given); places != 0; places &= places - 1) {
        const size_t i = static_cast<size_t>(__builtin_ctzll(places));
        const DeltaField& f = fields[i];
        if (!quick_values(values[static_cast<size_t>(first) + i], f.kind, f.count, error, out)) return false;
    }
    return true;
}

// The table's fields whose bits are set, stored at `out` (room for
// quick_fields_room); false when one is not given. For a table whose fields
// share a bit (player info's gun fields).
template <size_t N>
bool encode_quick_fields_by_bits(const DeltaField (&fields)[N], int first, const std::string_view* values,
                                 uint64_t given, uint32_t bits, std::string& error, uint8_t*& out) {
    for (size_t i = 0; i < N; ++i) {
        const DeltaField& f = fields[i];
        if (!(bits & f.bit)) continue;
        int place = first + static_cast<int>(i);
        if (!(given >> place & 1) || !quick_values(values[place], f.kind, f.count, error, out)) return false;
    }
    return true;
}

bool quick_integer(std::string_view text, int64_t min, int64_t max, int64_t& value, std::string& error) {
    return parse_listing_integer(text, min, max, value, error);  // a list is no number
}

// An entity delta's mask bytes and number take at most these.
constexpr size_t ENTITY_HEADER_MAX = 6;
constexpr size_t ENTITY_BYTES_MAX = ENTITY_HEADER_MAX + quick_fields_room(ENTITY_FIELDS_BEFORE_PAIRS) +
                                    4 * std::size(ENTITY_PAIRED_FIELDS) + quick_fields_room(ENTITY_FIELDS_AFTER_PAIRS);

// An entity delta's bytes at `out`, which has room for ENTITY_BYTES_MAX.
bool encode_entity_fields_quickly(Encoding& e, const std::string_view* values, uint64_t given, uint8_t*& out,
                                  bool in_list) {
    if (!(given >> QUICK_NUMBER & 1)) return false;
    int64_t value = 0;
    if ((given >> QUICK_BITS & 1) && !quick_integer(values[QUICK_BITS], 0, UINT32_MAX, value, e.error)) return false;
    uint32_t bits = static_cast<uint32_t>(value);
    uint32_t number;
    if (read_quick_value(LV_U16, values[QUICK_NUMBER], number) != QUICK_VALUE) {
        int64_t read;
        if (!quick_integer(values[QUICK_NUMBER], 0, UINT16_MAX, read, e.error)) return false;
        number = static_cast<uint32_t>(read);
    }
    if (in_list && number == 0) return false;  // the end mark: an end line
    if (number > 0xFF) bits |= U_NUMBER16;
    constexpr int before = QUICK_FIRST_FIELD;
    constexpr int pairs = before + static_cast<int>(std::size(ENTITY_FIELDS_BEFORE_PAIRS));
    constexpr int after = pairs + static_cast<int>(std::size(ENTITY_PAIRED_FIELDS));
    settle_quick_bits(ENTITY_FIELDS_BEFORE_PAIRS, BEFORE_PAIRS_BITS, before, given, bits);
    settle_quick_bits(ENTITY_FIELDS_AFTER_PAIRS, AFTER_PAIRS_BITS, after, given, bits);
    int64_t paired[std::size(ENTITY_PAIRED_FIELDS)] = {};
    for (size_t i = 0; i < std::size(ENTITY_PAIRED_FIELDS); ++i) {
        const PairedField& pair = ENTITY_PAIRED_FIELDS[i];
        int place = pairs + static_cast<int>(i);
        if (!(given >> place & 1)) {
            bits &= ~(pair.short_bit | pair.long_bit);
            continue;
        }
        // Every width's range lies within a long's.
        if (!quick_integer(values[place], INT32_MIN, INT32_MAX, paired[i], e.error)) return false;
        ListingValue kind;
        bool fits_u8 = paired[i] >= 0 && paired[i] <= 0xFF;
        bool fits_u16 = paired[i] >= 0 && paired[i] <= 0xFFFF;
        if (paired_kind(pair, bits, kind) && (kind == LV_S32 || (kind == LV_U16 ? fits_u16 : fits_u8))) continue;
        bits &= ~(pair.short_bit | pair.long_bit);
        bits |= fits_u8 ? pair.short_bit : fits_u16 ? pair.long_bit : pair.short_bit | pair.long_bit;
    }
    uint8_t* p = write_entity_header(bits, number, out);
    if (!encode_quick_fields(ENTITY_FIELDS_BEFORE_PAIRS, before, values, given, e.error, p)) return false;
    for (size_t i = 0; i < std::size(ENTITY_PAIRED_FIELDS); ++i) {
        ListingValue kind;
        if (!paired_kind(ENTITY_PAIRED_FIELDS[i], bits, kind)) continue;
        p = store_listing_value(p, kind, static_cast<uint32_t>(paired[i]));
    }
    if (!encode_quick_fields(ENTITY_FIELDS_AFTER_PAIRS, after, values, given, e.error, p)) return false;
    out = p;
    return true;
}

bool encode_entity_quickly(Encoding& e, std::vector<uint8_t>& out, bool in_list) {
    std::string_view values[ENTITY_QUICK_FIELDS];
    uint64_t given;
    uint8_t bytes[ENTITY_BYTES_MAX];
    uint8_t* end = bytes;
    if (!map_tokens(e.line, ENTITY_NAMES, values, given) ||
        !encode_entity_fields_quickly(e, values, given, end, in_list)) {
        return false;
    }
    out.insert(out.end(), bytes, end);
    mark_tokens_used(e.line);
    return true;
}

// An entity line of a list straight from its text (its fields from `from`
// on), not split into tokens.
bool encode_entity_text_quickly(Encoding& e, std::string_view text, size_t from, std::vector<uint8_t>& out) {
    FieldValues<ENTITY_QUICK_FIELDS> mapped;
    std::string_view* const values = mapped.at;
    uint64_t given;
    uint8_t bytes[ENTITY_BYTES_MAX];
    uint8_t* end = bytes;
    if (map_line_fields(text, from, ENTITY_NAMES, values, given) &&
        encode_entity_fields_quickly(e, values, given, end, true)) {
        out.insert(out.end(), bytes, end);
        return true;
    }
    e.error.clear();
    return false;
}

// Player info's bytes after its code: the mask, the fields, the stats'
// mask and the stats.
constexpr size_t PLAYER_BYTES_MAX = 2 + quick_fields_room(PLAYER_STATE_FIELDS) + 4 + 4 * STATS;

bool encode_player_info_fields_quickly(Encoding& e, const std::string_view* values, uint64_t given, uint8_t*& out) {
    int64_t value = 0;
    if ((given >> QUICK_BITS & 1) && !quick_integer(values[QUICK_BITS], 0, UINT16_MAX, value, e.error)) return false;
    uint32_t bits = static_cast<uint32_t>(value);
    settle_quick_bits(PLAYER_STATE_FIELDS, PLAYER_STATE_BITS, 1, given, bits);
    uint8_t* p = out;
    *p++ = static_cast<uint8_t>(bits);
    *p++ = static_cast<uint8_t>(bits >> 8);
    if (!encode_quick_fields_by_bits(PLAYER_STATE_FIELDS, 1, values, given, bits, e.error, p)) return false;
    uint32_t stats = static_cast<uint32_t>(given >> PLAYER_QUICK_STATS);
    write_le32(p, stats);
    p += 4;
    for (uint32_t left = stats; left != 0; left &= left - 1) {
        if (!quick_values(values[PLAYER_QUICK_STATS + static_cast<size_t>(__builtin_ctz(left))], LV_S16, 1, e.error,
                          p)) {
            return false;
        }
    }
    out = p;
    return true;
}

bool encode_player_info_quickly(Encoding& e, std::vector<uint8_t>& out) {
    std::string_view values[PLAYER_NAMES.count];
    uint64_t given;
    uint8_t bytes[PLAYER_BYTES_MAX];
    uint8_t* end = bytes;
    if (!map_tokens(e.line, PLAYER_NAMES, values, given) || !encode_player_info_fields_quickly(e, values, given, end)) {
        return false;
    }
    out.insert(out.end(), bytes, end);
    mark_tokens_used(e.line);
    return true;
}

// A player info line straight from its text (its fields from `from` on),
// its code byte first.
bool encode_player_info_text_quickly(Encoding& e, std::string_view text, size_t from, std::vector<uint8_t>& out) {
    FieldValues<PLAYER_NAMES.count> mapped;
    std::string_view* const values = mapped.at;
    uint64_t given;
    uint8_t bytes[1 + PLAYER_BYTES_MAX];
    bytes[0] = SVC_PLAYER_INFO;
    uint8_t* end = bytes + 1;
    if (map_line_fields(text, from, PLAYER_NAMES, values, given) &&
        encode_player_info_fields_quickly(e, values, given, end)) {
        out.insert(out.end(), bytes, end);
        return true;
    }
    e.error.clear();
    return false;
}

// An entity delta from `bits=`, `number=` and its fields. A paired field
// keeps the width its bits gave it unless its value needs a wider one; a
// number above 255 takes a short.
bool encode_entity(Encoding& e, std::vector<uint8_t>& out, bool in_list) {
    size_t start = out.size();
    if (encode_entity_quickly(e, out, in_list)) return true;
    out.resize(start);
    e.error.clear();
    uint32_t bits;
    if (!read_bits(e, UINT32_MAX, bits)) return false;
    std::string_view item;
    int64_t number;
    // In a list, number 0 is the end mark: an end line.
    if (!next_value(e, "number", item) || !parse_listing_integer(item, in_list ? 1 : 0, UINT16_MAX, number, e.error) ||
        !finish_values(e)) {
        if (e.error.rfind("missing", 0) != 0) e.error = joined("number: ", e.error);
        return false;
    }
    if (number > 0xFF) bits |= U_NUMBER16;
    settle_delta_bits(e.line, ENTITY_FIELDS_BEFORE_PAIRS, bits);
    settle_delta_bits(e.line, ENTITY_FIELDS_AFTER_PAIRS, bits);
    for (const PairedField& pair : ENTITY_PAIRED_FIELDS) {
        const ListingToken* token = peek_token(e.line, pair.name);
        if (token == nullptr) {
            bits &= ~(pair.short_bit | pair.long_bit);
            continue;
        }
        ListingValue kind;
        if (paired_kind(pair, bits, kind) && value_fits(kind, token->value)) continue;
        bits &= ~(pair.short_bit | pair.long_bit);
        if (value_fits(LV_U8, token->value)) {
            bits |= pair.short_bit;
        } else if (value_fits(LV_U16, token->value)) {
            bits |= pair.long_bit;
        } else {
            bits |= pair.short_bit | pair.long_bit;
        }
    }
    write_entity_header(bits, static_cast<uint32_t>(number), out);
    if (!encode_delta_fields(e, ENTITY_FIELDS_BEFORE_PAIRS, bits, out)) return false;
    for (const PairedField& pair : ENTITY_PAIRED_FIELDS) {
        ListingValue kind;
        if (paired_kind(pair, bits, kind) && !encode_values(e, kind, 1, pair.name, out)) return false;
    }
    return encode_delta_fields(e, ENTITY_FIELDS_AFTER_PAIRS, bits, out);
}

bool encode_player_info(Encoding& e, std::vector<uint8_t>& out) {
    size_t start = out.size();
    if (encode_player_info_quickly(e, out)) return true;
    out.resize(start);
    e.error.clear();
    uint32_t bits;
    if (!read_bits(e, UINT16_MAX, bits)) return false;
    settle_delta_bits(e.line, PLAYER_STATE_FIELDS, bits);
    out.push_back(static_cast<uint8_t>(bits));
    out.push_back(static_cast<uint8_t>(bits >> 8));
    if (!encode_delta_fields(e, PLAYER_STATE_FIELDS, bits, out)) return false;
    uint32_t stats = 0;
    for (const ListingToken& token : e.line.tokens) {
        if (token.field.size() < 5 || token.field.substr(0, 4) != "stat") continue;
        for (int stat = 0; stat < STATS; ++stat) {
            if (token.field == STAT_NAMES[stat]) stats |= 1u << stat;
        }
    }
    uint8_t mask[4];
    write_le32(mask, stats);
    out.insert(out.end(), mask, mask + 4);
    for (int stat = 0; stat < STATS; ++stat) {
        if (!(stats & (1u << stat))) continue;
        if (!encode_values(e, LV_S16, 1, STAT_NAMES[stat], out)) return false;
    }
    return true;
}

// The message names by code, found in one probe (code 0 is no message).
constexpr FieldNameSet make_message_names() {
    FieldNameSet set;
    for (const MessageLayout& layout : MESSAGE_LAYOUTS) add_field_name(set, layout.name);
    return set;
}
constexpr FieldNameSet MESSAGE_NAME_SET = make_message_names();

int message_code(std::string_view name) {
    int code = field_name_place(MESSAGE_NAME_SET, name);
    return code > 0 ? code : -1;
}

bool encode_message(Encoding& e, int code, Quake2Sizes& s, std::vector<uint8_t>& out) {
    out.push_back(static_cast<uint8_t>(code));
    const MessageLayout& layout = MESSAGE_LAYOUTS[code];
    if (code == SVC_SERVER_DATA) {
        size_t at = out.size();
        if (!encode_fields(e, layout, 0, 1, out)) return false;
        int32_t protocol = read_le32_signed(out.data() + at);
        if (!decodable_protocol(protocol)) {
            e.error = joined("protocol ", std::to_string(protocol), " is not one of ", std::to_string(OLDEST_PROTOCOL),
                             " to ", std::to_string(NEWEST_PROTOCOL), "; its server data and all after it are raw");
            return false;
        }
        if (!encode_fields(e, layout, 1, layout.count, out)) return false;
        s.protocol = protocol;
        return true;
    }
    if (layout.fixed) return encode_fields(e, layout, 0, layout.count, out);
    size_t count;
    switch (code) {
        case SVC_TEMP_ENTITY: {
            std::string_view item;
            int64_t type;
            if (!next_value(e, "type", item) || !parse_listing_integer(item, 0, 255, type, e.error) ||
                !finish_values(e)) {
                if (e.error.rfind("missing", 0) != 0) e.error = joined("type: ", e.error);
                return false;
            }
            if (type >= TEMP_ENTITY_TYPES || !TEMP_ENTITY_LAYOUTS[static_cast<size_t>(type)].known) {
                e.error = joined("type: the game has no temp entity of type ", std::to_string(type));
                return false;
            }
            out.push_back(static_cast<uint8_t>(type));
            const size_t payload = out.size();
            const TempEntityLayout& layout = TEMP_ENTITY_LAYOUTS[static_cast<size_t>(type)];
            for (uint8_t i = 0; i < layout.field_count; ++i) {
                const TempEntityField& f = layout.fields[i];
                if (!encode_values(e, f.kind, f.count, f.name, out)) return false;
            }
            if (type == TE_STEAM && steam_has_wait(out.data() + payload)) {
                return encode_values(e, STEAM_WAIT.kind, STEAM_WAIT.count, STEAM_WAIT.name, out);
            }
            return true;
        }
        case SVC_INVENTORY: return encode_values(e, INVENTORY_ITEM, INVENTORY_ITEMS, "inventory", out);
        case SVC_SOUND: {
            uint32_t bits;
            if (!read_bits(e, 0xFF, bits)) return false;
            settle_delta_bits(e.line, SOUND_FIELDS, bits);
            out.push_back(static_cast<uint8_t>(bits));
            return encode_fields(e, layout, 0, layout.count, out) && encode_delta_fields(e, SOUND_FIELDS, bits, out);
        }
        case SVC_SPAWN_BASELINE: return encode_entity(e, out, false);
        case SVC_DOWNLOAD: {
            size_t size_at = out.size();
            out.push_back(0);
            out.push_back(0);
            if (peek_token(e.line, "data") != nullptr) {
                if (!encode_fields(e, layout, 1, 2, out) || !encode_hex_field(e, "data", out, count)) return false;
                if (count == 0 || count > INT16_MAX) {
                    e.error = "data: a download carries 1 to 32767 bytes";
                    return false;
                }
                out[size_at] = static_cast<uint8_t>(count);
                out[size_at + 1] = static_cast<uint8_t>(count >> 8);
                return true;
            }
            std::string_view item;
            int64_t size;
            if (!next_value(e, layout.fields[0].name, item) || !parse_listing_integer(item, INT16_MIN, 0, size, e.error) ||
                !finish_values(e)) {
                if (e.error.rfind("missing", 0) == 0) e.error = "missing field data (or size of 0 or less)";
                return false;
            }
            out[size_at] = static_cast<uint8_t>(size);
            out[size_at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(size) >> 8);
            return encode_fields(e, layout, 1, 2, out);
        }
        case SVC_PLAYER_INFO: return encode_player_info(e, out);
        case SVC_FRAME: {
            if (!encode_fields(e, layout, 0, s.protocol != OLDEST_PROTOCOL ? 3 : 2, out)) return false;
            size_t count_at = out.size();
            out.push_back(0);
            if (!encode_hex_field(e, "areabits", out, count)) return false;
            if (count > 0xFF) {
                e.error = "areabits: at most 255 bytes";
                return false;
            }
            out[count_at] = static_cast<uint8_t>(count);
            return true;
        }
        default: break;
    }
    return false;
}

struct Quake2Build {
    Quake2Build(DemoOutput& o, ListingFaults& f) : out(o), faults(f) {}
    DemoOutput& out;
    ListingFaults& faults;
    bool in_block = false;
    bool in_tail = false;
    bool in_list = false;  // a packet-entities list is open: entity lines until its end
    int64_t block_line = 0;
    bool length_given = false;
    int32_t length = 0;
    std::vector<uint8_t> block;
    std::vector<uint8_t> raw;
};

void finish_block(Quake2Build& b) {
    if (!b.in_block) return;
    b.in_block = false;
    if (!b.length_given && b.block.size() > static_cast<size_t>(MAX_BLOCK_LENGTH)) {
        listing_fault(b.faults, b.block_line,
                      "the block's messages take " + std::to_string(b.block.size()) + " bytes, more than " +
                          std::to_string(MAX_BLOCK_LENGTH));
        return;
    }
    uint8_t header[LENGTH_FIELD_SIZE];
    write_le32(header, b.length_given ? static_cast<uint32_t>(b.length) : static_cast<uint32_t>(b.block.size()));
    write_demo_bytes(b.out, header, sizeof header);
    write_demo_bytes(b.out, b.block.data(), b.block.size());
}

bool end_list_first(Quake2Build& b, Encoding& e, int64_t line_number) {
    if (!b.in_list) return true;
    b.in_list = false;
    // Said once, at the line that should have ended the list.
    e.error = "the entity list is not ended by an end line";
    listing_fault(b.faults, line_number, e.error);
    e.error.clear();
    return true;
}

bool build_line(Quake2Build& b, Encoding& e, Quake2Sizes& s, std::string_view text, int64_t line_number) {
    if (text.substr(0, 4) == "raw " || text == "raw") {
        if (b.in_list) end_list_first(b, e, line_number);
        std::vector<uint8_t>& raw = b.raw;  // keeps its room from line to line
        raw.clear();
        std::string_view hex = text.substr(text.size() > 4 ? 4 : text.size());
        while (!hex.empty() && hex.back() == ' ') hex.remove_suffix(1);
        if (!parse_hex(hex, raw, e.error)) return false;
        if (b.in_tail) {
            write_demo_bytes(b.out, raw.data(), raw.size());
        } else if (b.in_block) {
            b.block.insert(b.block.end(), raw.begin(), raw.end());
        } else {
            e.error = "raw bytes outside a block and before any tail";
            return false;
        }
        return true;
    }
    // Most lines are entities of a list, or a frame's player info: encoded
    // without splitting them.
    if (b.in_block && !b.in_tail) {
        constexpr std::string_view entity = ENTITY_LINE;
        if (b.in_list ? line_named(text, entity) && encode_entity_text_quickly(e, text, entity.size(), b.block)
                      : line_named(text, PLAYER_INFO_LINE) &&
                            encode_player_info_text_quickly(e, text, PLAYER_INFO_LINE.size(), b.block)) {
            return true;
        }
    }
    if (!split_listing_line(text, e.line, e.error)) return false;
    std::string_view name = e.line.name;
    if (name.empty()) return true;
    if (b.in_tail) {
        e.error = "only raw lines may follow the tail";
        return false;
    }
    bool done = true;
    if (b.in_list && name == ENTITY_LINE) {
        size_t start = b.block.size();
        done = encode_entity(e, b.block, true);
        if (!done) b.block.resize(start);
    } else if (b.in_list && name == END_LINE) {
        uint32_t bits;
        done = read_bits(e, UINT32_MAX, bits);
        if (done) write_entity_header(bits, 0, b.block);
        b.in_list = false;
    } else {
        end_list_first(b, e, line_number);
        if (name == "block") {
            finish_block(b);
            b.block.clear();
            b.block_line = line_number;
            b.length_given = false;
            b.in_block = true;
            find_token(e.line, "offset");
            if (ListingToken* length = find_token(e.line, "length")) {
                int64_t value;
                done = parse_listing_integer(length->value, INT32_MIN, INT32_MAX, value, e.error);
                if (!done) e.error = joined("length: ", e.error);
                b.length_given = done;
                b.length = static_cast<int32_t>(value);
            }
        } else if (name == "endblock") {
            finish_block(b);
            find_token(e.line, "offset");
            static const uint8_t end_mark[LENGTH_FIELD_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF};
            write_demo_bytes(b.out, end_mark, sizeof end_mark);
        } else if (name == "tail") {
            finish_block(b);
            find_token(e.line, "offset");
            b.in_tail = true;
        } else {
            int code = message_code(name);
            if (code < 0) {
                e.error = joined("unknown message '", name, "'");
                return false;
            }
            if (!b.in_block) {
                e.error = "a message outside a block";
                return false;
            }
            if (code == SVC_PACKET_ENTITIES || code == SVC_DELTA_PACKET_ENTITIES) {
                b.block.push_back(static_cast<uint8_t>(code));
                b.in_list = true;
            } else {
                size_t start = b.block.size();
                Quake2Sizes after = s;
                done = encode_message(e, code, after, b.block);
                if (done) {
                    s = after;
                } else {
                    b.block.resize(start);
                }
            }
        }
    }
    if (!done) return false;
    if (const ListingToken* unknown = unused_token(e.line)) {
        e.error = joined("unknown field '", unknown->field, "' of ", name);
        return false;
    }
    return true;
}

}  // namespace

void build_quake2_demo(ListingReader& reader, DemoOutput& out, ListingFaults& faults) {
    Quake2Build b(out, faults);
    ListingLine line;
    Encoding e(line);
    Quake2Sizes s;
    while (!interrupted() && read_listing_line(reader)) {
        if (reader.too_long) {
            listing_fault(faults, reader.number, joined("the line is longer than ", std::to_string(LISTING_LINE_MAX), " bytes"));
            continue;
        }
        e.values.name = {};  // its list keeps its room from line to line
        e.values.items.clear();
        e.values.next = 0;
        e.error.clear();
        if (!build_line(b, e, s, reader.line, reader.number)) listing_fault(faults, reader.number, e.error);
    }
    if (b.in_list) listing_fault(faults, reader.number, "the entity list is not ended by an end line");
    finish_block(b);
}
