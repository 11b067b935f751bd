/*
 * Turns a Quake demo into a text listing, one line for the header, each block and each message,
 * and builds a demo back from such a listing. Dumping reads the header line, then walks the
 * blocks: a cursor steps over each block's messages and the layout tables say which fields to
 * print; what does not decode is shown as raw bytes. Building goes line by line, gathers a block's
 * messages in memory and writes the block once the next block, the tail or the end of the listing
 * closes it. Both directions carry the protocol in force from message to message, since a server
 * info or version message changes how wide later coordinates and angles are, so messages must be
 * handled in order. Entity updates and client data have a quick encoding that gives up on anything
 * unusual and leaves the line to the general one.
 */
#include "quake/quake_listing.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/interrupt.h"
#include "quake/quake_block_walk.h"
#include "quake/quake_layouts.h"
#include "quake/quake_messages.h"

namespace {

using namespace quake_layout;

// A header line longer than this is no CD-track line: the input is shown raw.
constexpr size_t HEADER_LINE_MAX = 4096;

// The name of an entity update (a code with its high bit set) in a listing.
constexpr const char* ENTITY_UPDATE_NAME = "update";

// The protocol in force, and what it makes of coordinates and angles.
struct Sizes {
    // The values before any server info has been read: two-byte coordinates, one-byte angles and
    // no extended update flags. `coord` and `angle` must agree with `dialect`, so change them
    // together through sizes_of().
    int32_t protocol = QUAKE_PROTOCOL_ID;
    uint32_t flags = 0;
    QuakeDialect dialect = {2, 1, false};
    ListingValue coord = LV_FIX8;
    ListingValue angle = LV_U8;
};

// Starts from the narrow defaults above and replaces the value kinds only for the wider dialects,
// so a coordinate of two bytes stays LV_FIX8 and an angle of one byte stays LV_U8.
Sizes sizes_of(int32_t protocol, uint32_t flags) {
    Sizes s;
    s.protocol = protocol;
    s.flags = flags;
    s.dialect = quake_dialect(protocol, flags);
    if (s.dialect.coord == 3) {
        s.coord = LV_S24;
    } else if (s.dialect.coord == 4) {
        // A four-byte coordinate has two readings of the same width; the dialect's size alone
        // cannot tell them apart, so the protocol flags decide between a float and a signed
        // integer.
        s.coord = (flags & QUAKE_PRFL_FLOATCOORD) ? LV_F32 : LV_S32;
    }
    if (s.dialect.angle == 2) {
        s.angle = LV_S16;
    } else if (s.dialect.angle == 4) {
        s.angle = LV_F32;
    }
    return s;
}

// Maps a table field to the value it holds under the protocol in force. NONE and TEXT would fall
// into the default and come out as a byte, so callers have to deal with both before they ask.
ListingValue value_kind(Field field, const Sizes& s) {
    switch (field) {
        case CHAR: return LV_S8;
        case SHORT: return LV_S16;
        case LONG: return LV_S32;
        case FLOAT: return LV_F32;
        case COORD: return s.coord;
        case ANGLE: return s.angle;
        default: return LV_U8;
    }
}

// The listing's value writer takes bytes as they lie in a demo, so the mask is first laid out in
// little-endian order, even when it was put together from several separate bytes.
void append_mask(ListingText& out, uint32_t bits) {
    uint8_t b[4];
    write_le32(b, bits);
    append_listing_value(out, LV_U32, b);
}

// Collects the bits that pick between two forms of a field, as opposed to bits that say whether a
// field is there. One field with a `when_clear` form is enough: QUAKE_SND_LARGEENTITY counts as
// choosing because of the entity field, although the channel field it also governs has no other
// form.
template <size_t N>
constexpr uint32_t choosing_bits(const FlaggedField (&fields)[N]) {
    uint32_t bits = 0;
    for (const FlaggedField& f : fields) {
        if (f.when_clear != NONE) bits |= f.bit;
    }
    return bits;
}

// The remaining bits of the table: when such a bit is clear, its fields are absent. ALWAYS is 0
// and so adds nothing to either set.
template <size_t N>
constexpr uint32_t announcing_bits(const FlaggedField (&fields)[N]) {
    uint32_t bits = 0;
    for (const FlaggedField& f : fields) bits |= f.bit;
    return bits & ~choosing_bits(fields);
}

// ---------------------------------------------------------------------------
// Decoding. Every read checks the bytes left first; a message the block
// cuts off fails its decode.

struct Cursor {
    // `pos` must never pass `length`: take() subtracts the two as unsigned numbers, and a position
    // beyond the end would make the bytes left look enormous.
    const uint8_t* bytes;
    size_t length;
    size_t pos;
};

// Hands out the next `count` bytes and moves on, or returns null and leaves the cursor where it
// was. Comparing with the bytes left, not adding to `pos`, keeps a large count from wrapping
// around.
const uint8_t* take(Cursor& c, size_t count) {
    if (count > c.length - c.pos) return nullptr;
    const uint8_t* at = c.bytes + c.pos;
    c.pos += count;
    return at;
}

// Gives the text without its end byte, but moves the cursor past that byte, so the next read
// starts at the following field. Without an end byte inside the block the cursor stays put and the
// decode fails.
bool take_text(Cursor& c, const uint8_t*& text, size_t& length) {
    size_t end;
    if (!find_text_end(c.bytes, c.length, c.pos, end)) return false;
    text = c.bytes + c.pos;
    length = end - c.pos;
    c.pos = end + 1;
    return true;
}

// Starts the value of `name`: a new field, or the next item of the list
// the field before it began.
void open_field(ListingText& out, std::string_view name, std::string_view& previous) {
    // Only neighbours of one name are joined: three origin fields of 1, 2 and 3 come out as "
    // origin=1,2,3", the first call writing the name and the next two a comma each.
    if (same_name(previous, name)) {
        out.push_back(',');
        return;
    }
    // The two extra bytes are the space before the name and the equals sign after it. The text is
    // written in place, so `size` has to be moved on by hand by the same amount.
    char* at = out.room(name.size() + 2);
    at[0] = ' ';
    copy_listing_bytes(at + 1, name.data(), name.size());
    at[name.size() + 1] = '=';
    out.size += name.size() + 2;
    previous = name;
}

// Text has no fixed width and goes through take_text(); any other field has the width of its value
// kind, which for coordinates and angles depends on the protocol in `s`.
bool decode_value(Cursor& c, Field field, const Sizes& s, ListingText& out) {
    if (field == TEXT) {
        const uint8_t* text;
        size_t length;
        if (!take_text(c, text, length)) return false;
        append_quoted(out, text, length);
        return true;
    }
    ListingValue kind = value_kind(field, s);
    const uint8_t* at = take(c, listing_value_width(kind));
    if (at == nullptr) return false;
    append_listing_value(out, kind, at);
    return true;
}

// Prints the fields that `bits` calls for, in table order, which is also their order in the
// message. Used for entity updates, client data, sounds and flagged baselines alike; the caller
// has already read the flags.
template <size_t N>
bool decode_flagged(Cursor& c, const Sizes& s, const FlaggedField (&fields)[N], uint32_t bits, ListingText& out) {
    std::string_view previous;
    for (const FlaggedField& f : fields) {
        bool set = f.bit == ALWAYS || (bits & f.bit);
        Field kind = set ? f.when_set : f.when_clear;
        if (kind == NONE) {
            // A field that is absent ends a list, so that a later field of the same name would
            // open a new one rather than add a comma to something printed before the gap.
            previous = {};
            continue;
        }
        // The name shows which form was read: a sound with QUAKE_SND_LARGEENTITY clear prints
        // "entchannel", the packed short, and one with it set prints "entity" followed by
        // "channel".
        open_field(out, !set && !f.name_when_clear.empty() ? f.name_when_clear : f.name, previous);
        if (!decode_value(c, kind, s, out)) return false;
    }
    return true;
}

// Puts the flags together from one to four bytes, prints them only if a build could not work them
// out from the fields, then prints the fields. The code byte itself gives the lowest seven flags;
// each further byte is there only when a flag in the bytes already read says so, which is why the
// reads cannot be reordered.
bool decode_entity_update(Cursor& c, const Sizes& s, uint8_t code, ListingText& out) {
    uint32_t bits = code & ~static_cast<uint32_t>(QUAKE_ENTITY_UPDATE_BIT);
    const uint8_t* more;
    if (bits & QUAKE_U_MOREBITS) {
        if ((more = take(c, 1)) == nullptr) return false;
        bits |= static_cast<uint32_t>(*more) << 8;
    }
    if (s.dialect.extended) {
        if (bits & QUAKE_U_EXTEND1) {
            if ((more = take(c, 1)) == nullptr) return false;
            bits |= static_cast<uint32_t>(*more) << 16;
        }
        if (bits & QUAKE_U_EXTEND2) {
            if ((more = take(c, 1)) == nullptr) return false;
            bits |= static_cast<uint32_t>(*more) << 24;
        }
    }
    out.append(ENTITY_UPDATE_NAME);
    // bits= only where the build would not give the same flags without it.
    uint32_t implied = bits & (announcing_bits(ENTITY_UPDATE_FIELDS) |
                               (s.dialect.extended ? announcing_bits(ENTITY_UPDATE_EXTENDED_FIELDS)
                                                   : static_cast<uint32_t>(QUAKE_U_TRANS)));
    // The bit that widens the entity number chooses a form, so it is not among the announcing bits
    // and has to be predicted by the rule encode_flagged() uses. Entity 300 does not fit a byte,
    // so a build sets the bit unasked; entity 5 sent as a short needs "bits=" to stay a short. The
    // two bytes are only looked at here and are read again with the fields.
    if ((bits & QUAKE_U_LONGENTITY) && c.length - c.pos >= 2) {
        int16_t entity = static_cast<int16_t>(read_le16(c.bytes + c.pos));
        if (entity < 0 || entity > 0xFF) implied |= QUAKE_U_LONGENTITY;
    }
    // Goes from the top byte down, because setting QUAKE_U_EXTEND2 can itself make the byte below
    // non-zero, and that byte then needs its own announcing flag. The encoder settles its mask in
    // the same order.
    if (s.dialect.extended && (implied >> 24) != 0) implied |= QUAKE_U_EXTEND2;
    if (s.dialect.extended && (implied >> 16) != 0) implied |= QUAKE_U_EXTEND1;
    if (((implied >> 8) & 0xFF) != 0) implied |= QUAKE_U_MOREBITS;
    // Besides needless width, this catches flags that no table ties to a field, and extension
    // bytes that were sent empty. Dropping the test would lose them in a round trip from demo to
    // listing and back.
    if (implied != bits) {
        out.append(" bits=");
        append_mask(out, bits);
    }
    if (!decode_flagged(c, s, ENTITY_UPDATE_FIELDS, bits, out)) return false;
    // The extended protocols end here; only the plain protocol has the transparency floats read
    // below.
    if (s.dialect.extended) return decode_flagged(c, s, ENTITY_UPDATE_EXTENDED_FIELDS, bits, out);
    if (bits & QUAKE_U_TRANS) {
        const uint8_t* first = take(c, 4);
        const uint8_t* alpha = take(c, 4);
        // Checking both pointers once is enough: if the first read fails, the cursor has not moved
        // and the second fails as well. With six bytes left the first succeeds and the second does
        // not.
        if (first == nullptr || alpha == nullptr) return false;
        out.append(" trans=");
        append_listing_value(out, LV_F32, first);
        out.push_back(',');
        append_listing_value(out, LV_F32, alpha);
        float value;
        uint32_t raw = read_le32(first);
        // The bits are copied rather than the pointer cast, because the four bytes sit at any
        // alignment in the block.
        std::memcpy(&value, &raw, sizeof value);
        if (value == NEHAHRA_THREE_FLOATS) {
            const uint8_t* third = take(c, 4);
            if (third == nullptr) return false;
            out.push_back(',');
            append_listing_value(out, LV_F32, third);
        }
    }
    return true;
}

// The model names or the sound names of a server info, up to the empty one.
bool decode_name_list(Cursor& c, const char* field, ListingText& out) {
    // The field is printed even when the list is empty, since the build insists on finding it.
    // Each name is quoted separately, with commas between; the empty name that ends the list is
    // consumed but not printed.
    out.push_back(' ');
    out.append(field);
    out.push_back('=');
    for (bool first = true;; first = false) {
        const uint8_t* text;
        size_t length;
        if (!take_text(c, text, length)) return false;
        if (length == 0) return true;
        if (!first) out.push_back(',');
        append_quoted(out, text, length);
    }
}

// Prints the server info and, only once all of it has been read, switches `s` to the protocol it
// names. Everything after it in the demo is read with the new sizes.
bool decode_server_info(Cursor& c, Sizes& s, ListingText& out) {
    const uint8_t* at = take(c, 4);
    if (at == nullptr) return false;
    int32_t protocol = read_le32_signed(at);
    // What follows depends on the protocol, so an unknown number cannot be stepped over and fails
    // the message.
    if (!is_known_quake_protocol(protocol)) return false;
    uint32_t flags = 0;
    out.append(LAYOUTS[QUAKE_SVC_SERVER_INFO].name);
    out.append(" protocol=");
    append_listing_value(out, LV_S32, at);
    // Only this protocol carries a flags word, four bytes between the protocol and the client
    // count. For the others the flags count as 0.
    if (protocol == QUAKE_PROTOCOL_FLAGGED) {
        if ((at = take(c, 4)) == nullptr) return false;
        flags = read_le32(at);
        out.append(" flags=");
        append_listing_value(out, LV_U32, at);
    }
    const uint8_t* max_clients = take(c, 1);
    const uint8_t* game_type = take(c, 1);
    const uint8_t* title;
    size_t title_length;
    if (max_clients == nullptr || game_type == nullptr || !take_text(c, title, title_length)) return false;
    out.append(" maxclients=");
    append_listing_value(out, LV_U8, max_clients);
    out.append(" gametype=");
    append_listing_value(out, LV_U8, game_type);
    out.append(" levelname=");
    append_quoted(out, title, title_length);
    if (!decode_name_list(c, "models", out) || !decode_name_list(c, "sounds", out)) return false;
    s = sizes_of(protocol, flags);
    return true;
}

// Decodes the message at `c.pos` into one line; false when it does not
// decode (the caller shows the rest of the block raw). A server info or
// version changes the protocol in `s`.
bool decode_message(Cursor& c, Sizes& s, ListingText& out) {
    // The caller makes sure that at least one byte is left; from here on each read is checked. On
    // failure the cursor and `out` may already have moved, and undoing that is left to the caller.
    const uint8_t code = c.bytes[c.pos++];
    if (code & QUAKE_ENTITY_UPDATE_BIT) return decode_entity_update(c, s, code, out);
    // The range test comes first because it guards the table index. A code without a layout has no
    // known length, so the rest of the block cannot be split into messages either.
    if (code >= MESSAGE_CODES || !LAYOUTS[code].known) return false;
    if (code == QUAKE_SVC_SERVER_INFO) return decode_server_info(c, s, out);
    const MessageLayout& layout = LAYOUTS[code];
    out.append(layout.name);
    std::string_view previous;
    for (uint8_t i = 0; i < layout.field_count; ++i) {
        open_field(out, layout.field_names[i], previous);
        if (!decode_value(c, layout.fields[i], s, out)) return false;
    }
    const uint8_t* at;
    switch (layout.tail) {
        case TAIL_SOUND:
            // Sounds, client data and flagged baselines print their mask each time, unlike entity
            // updates, which leave it out where the fields imply it.
            if ((at = take(c, 1)) == nullptr) return false;
            out.append(" bits=");
            append_mask(out, *at);
            return decode_flagged(c, s, SOUND_FIELDS, *at, out);
        case TAIL_CLIENT_DATA: {
            if ((at = take(c, 2)) == nullptr) return false;
            // The mask is two bytes at least. Each extension flag brings one more byte, placed at
            // bit 16 and at bit 24, and the second is tested after the first has been added.
            uint32_t bits = read_le16(at);
            if (bits & QUAKE_SU_EXTEND1) {
                if ((at = take(c, 1)) == nullptr) return false;
                bits |= static_cast<uint32_t>(*at) << 16;
            }
            if (bits & QUAKE_SU_EXTEND2) {
                if ((at = take(c, 1)) == nullptr) return false;
                bits |= static_cast<uint32_t>(*at) << 24;
            }
            out.append(" bits=");
            append_mask(out, bits);
            return decode_flagged(c, s, CLIENT_DATA_FIELDS, bits, out);
        }
        case TAIL_TEMP_ENTITY: {
            // The type is both an index into the table and the only clue to the length, so a type
            // past the end of the table, 14 or more, fails the message.
            if ((at = take(c, 1)) == nullptr || *at >= TEMP_ENTITY_TYPES) return false;
            out.append(" type=");
            append_listing_value(out, LV_U8, at);
            const TempEntityLayout& te = TEMP_ENTITY_LAYOUTS[*at];
            previous = {};
            for (uint8_t i = 0; i < te.field_count; ++i) {
                open_field(out, te.fields[i].name, previous);
                if (!decode_value(c, te.fields[i].kind, s, out)) return false;
            }
            return true;
        }
        case TAIL_FLAGGED_BASELINE:
            if ((at = take(c, 1)) == nullptr) return false;
            out.append(" bits=");
            append_mask(out, *at);
            return decode_flagged(c, s, FLAGGED_BASELINE_FIELDS, *at, out);
        case TAIL_NONE:
        case TAIL_SERVER_INFO: break;
    }
    if (code == QUAKE_SVC_VERSION) {
        // The flags stay those of the last server info, as the walk keeps them.
        int32_t protocol = read_le32_signed(c.bytes + c.pos - 4);
        // The version number was the message's one fixed field, so it is the four bytes just
        // before the cursor. Its text is already in `out` when an unknown number fails here; the
        // caller cuts it off again.
        if (!is_known_quake_protocol(protocol)) return false;
        s = sizes_of(protocol, s.flags);
    }
    return true;
}

// Each message is tried on a copy of the sizes. When one fails, the half-written line is cut back
// to where it began and the bytes from that message's start to the block's end are shown raw, so
// no byte is lost or shown twice, and the sizes stay those of the last message that decoded.
void decode_block_messages(const uint8_t* bytes, size_t length, Sizes& s, ListingText& out) {
    Cursor c{bytes, length, 0};
    while (c.pos < length) {
        size_t start = c.pos;
        size_t line_start = out.size;
        Sizes after = s;
        if (!decode_message(c, after, out)) {
            out.resize(line_start);
            append_raw_lines(out, bytes + start, length - start);
            return;
        }
        s = after;
        out.push_back('\n');
    }
}

void append_offset_line(ListingText& out, const char* name, int64_t offset) {
    out.append(name);
    out.append(" offset=");
    append_decimal(out, offset);
}

}  // namespace

// Runs the same decoder as the dump but throws the text away, and returns how many bytes from the
// start split into whole messages: `length` if all do, otherwise the start of the first that does
// not.
size_t quake_listing_decoded_length(const uint8_t* messages, size_t length, int32_t protocol, uint32_t flags) {
    Sizes s = sizes_of(protocol, flags);
    Cursor c{messages, length, 0};
    ListingText line;
    while (c.pos < length) {
        size_t start = c.pos;
        line.clear();
        Sizes after = s;
        if (!decode_message(c, after, line)) return start;
        s = after;
    }
    return length;
}

// Writes the whole listing: format line, header line, blocks, then whatever is left as the tail.
// The input is asked for one block at a time and the text is flushed after each, so memory does
// not grow with the size of the demo. The result is false when reading the input or writing the
// listing failed.
bool dump_quake_demo(DemoInput& input, ListingWriter& out) {
    out.text.append(LISTING_FORMAT_NAME);
    out.text.append(joined(" ", std::to_string(LISTING_FORMAT_VERSION), " ", QUAKE_LISTING_GAME, "\n"));
    size_t available;
    const uint8_t* bytes = demo_available(input, HEADER_LINE_MAX, available);
    const void* newline = std::memchr(bytes, '\n', available);
    // Without a newline near the start there are no blocks to look for, and the whole input goes
    // to the tail as raw lines.
    bool in_chain = newline != nullptr;
    if (in_chain) {
        // The count takes in the newline itself, so the quoted text holds the header line byte for
        // byte.
        size_t length = static_cast<size_t>(static_cast<const uint8_t*>(newline) - bytes) + 1;
        out.text.append("header text=");
        append_quoted(out.text, bytes, length);
        out.text.push_back('\n');
        demo_advance(input, length);
    }
    // Declared outside the loop because a block is read with the protocol that an earlier block
    // set.
    Sizes s;
    while (in_chain) {
        bytes = demo_available(input, QUAKE_BLOCK_HEADER_SIZE + QUAKE_MAX_BLOCK_LENGTH, available);
        if (available == 0) break;
        // Fewer bytes than a block header are treated like a damaged length, so that they end up
        // in the tail and not in a block.
        int32_t length = available >= QUAKE_BLOCK_HEADER_SIZE ? read_le32_signed(bytes) : -1;
        if (length < 0 || length > QUAKE_MAX_BLOCK_LENGTH) {
            in_chain = false;  // a damaged length, or no whole block header
            break;
        }
        // The last block may be cut off by the end of the input; then only the bytes that are
        // there are decoded.
        size_t messages = available - QUAKE_BLOCK_HEADER_SIZE;
        if (messages > static_cast<size_t>(length)) messages = static_cast<size_t>(length);
        append_offset_line(out.text, "block", input.offset);
        // The length is printed only when it differs from what is there. A header that claims 500
        // bytes with 120 left gives "length=500", which lets a build write the same header again;
        // for a whole block the build counts the bytes itself.
        if (messages != static_cast<size_t>(length)) {
            out.text.append(" length=");
            append_decimal(out.text, length);
        }
        out.text.append(" angles=");
        for (int i = 0; i < 3; ++i) {
            if (i > 0) out.text.push_back(',');
            // The three view angles follow the four length bytes, so they lie at offsets 4, 8 and
            // 12 of the block header.
            append_listing_value(out.text, LV_F32, bytes + 4 + 4 * i);
        }
        out.text.push_back('\n');
        decode_block_messages(bytes + QUAKE_BLOCK_HEADER_SIZE, messages, s, out.text);
        demo_advance(input, QUAKE_BLOCK_HEADER_SIZE + messages);
        flush_listing(out);
        if (interrupted()) break;
    }
    // Anything after the last readable block is kept as a tail. If the blocks ended exactly at the
    // end of the input, nothing is available and no tail line is written.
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

// Encodes the next item given for `name`. Called once for each field, so that three fields called
// "origin" use up the three items of one "origin=1,2,3".
bool encode_value(Encoding& e, Field field, const Sizes& s, std::string_view name, std::vector<uint8_t>& out) {
    if (field == TEXT) {
        std::string_view item;
        return next_value(e, name, item) && encode_text(e, item, name, out);
    }
    return encode_listing_value(e, value_kind(field, s), name, out);
}

// Asks whether a value could be written in a given form without writing it. The quick reader
// answers for the usual spellings and the full parser for the others; its message goes to a
// throwaway string because a "no" here is no fault of the line.
bool fits(Field field, const Sizes& s, std::string_view text) {
    ListingValue kind = value_kind(field, s);
    uint32_t bits;
    QuickValue read = read_quick_value(kind, text, bits);
    if (read != QUICK_OTHER_FORM) return read == QUICK_VALUE;
    uint8_t value[4];
    std::string ignored;
    return parse_listing_value(kind, text, value, ignored);
}

// Settles the flag bits that the fields present decide, then encodes the
// fields in their order. A bit that only announces its fields is set when
// one of them is given and cleared when none is; a bit that chooses between
// two forms keeps its value from `bits` unless the fields given ask for the
// other form (by name, or by a value the narrow form cannot hold).
template <size_t N>
bool encode_flagged(Encoding& e, const Sizes& s, const FlaggedField (&fields)[N], uint32_t& bits,
                    std::vector<uint8_t>& out) {
    // The first loop looks only at which fields the line has and settles the bits; the second
    // writes. They cannot be merged, since a bit may govern several fields and has to be final
    // before the first of them is written.
    const uint32_t choosing = choosing_bits(fields);
    uint32_t given = 0;
    for (const FlaggedField& f : fields) {
        if (f.bit == ALWAYS) continue;
        if (!(choosing & f.bit)) {
            if (peek_token(e.line, f.name) != nullptr) given |= f.bit;
            continue;
        }
        // A field that hangs on a choosing bit without a second form, such as the sound's channel,
        // has no say in the choice; the field with two forms decides for it.
        if (f.when_clear == NONE) continue;
        const ListingToken* wide = peek_token(e.line, f.name);
        if (!f.name_when_clear.empty()) {
            const ListingToken* narrow = peek_token(e.line, f.name_when_clear);
            // Only one name given settles the bit. With both names or neither, the value from
            // "bits=" stands and the second loop finds out what is missing.
            if (wide != nullptr && narrow == nullptr) bits |= f.bit;
            if (narrow != nullptr && wide == nullptr) bits &= ~f.bit;
        } else if (wide != nullptr && !fits(f.when_clear, s, wide->value) && fits(f.when_set, s, wide->value)) {
            // The bit is only ever raised here: entity=300 does not fit a byte and forces the
            // short, while entity=5 keeps whatever "bits=" said. That is how a short sent for a
            // small number survives.
            bits |= f.bit;
        }
    }
    // Announcing bits taken from "bits=" are dropped and replaced by those of the fields given, so
    // deleting "frame=3" from a line is enough to remove the field, and adding it is enough to
    // send it.
    bits = (bits & ~announcing_bits(fields)) | given;
    for (const FlaggedField& f : fields) {
        bool set = f.bit == ALWAYS || (bits & f.bit);
        Field kind = set ? f.when_set : f.when_clear;
        if (kind == NONE) continue;
        if (!encode_value(e, kind, s, !set && !f.name_when_clear.empty() ? f.name_when_clear : f.name, out)) {
            return false;
        }
    }
    return finish_values(e);
}

// A line without "bits=" is no fault: the mask starts at 0 and the fields given set what they
// need. `max` is the largest mask the message can hold, 0xFF where it is a single byte.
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

// ---------------------------------------------------------------------------
// The quick encoding of an entity update, the line that makes most of a
// listing: each token is mapped to its field in one probe and the update
// is encoded from the fields so found. It takes only well-formed lines
// (every token a field of the update, none twice, every value in range,
// every field its bits call for given, no Nehahra transparency); any other
// line is left to encode_flagged's field-by-field encoding, which gives the
// same bytes and says what is wrong.

constexpr int UPDATE_BITS = 0;
// Places in the value array follow the order in which the names are added below: 0 for the mask, 1
// to 12 for the update's own fields, 13 to 17 for the extended ones and 18 for "trans".
constexpr int UPDATE_FIRST = 1;
constexpr int UPDATE_EXTENDED_FIRST = UPDATE_FIRST + static_cast<int>(std::size(ENTITY_UPDATE_FIELDS));
constexpr int UPDATE_TRANS = UPDATE_EXTENDED_FIRST + static_cast<int>(std::size(ENTITY_UPDATE_EXTENDED_FIELDS));
// The order of these calls is what the place constants above rely on; a name added elsewhere would
// shift the fields behind it onto the wrong table entries.
constexpr FieldNameSet make_update_names() {
    FieldNameSet set;
    add_field_name(set, "bits");
    for (const FlaggedField& f : ENTITY_UPDATE_FIELDS) add_field_name(set, f.name);
    for (const FlaggedField& f : ENTITY_UPDATE_EXTENDED_FIELDS) add_field_name(set, f.name);
    add_field_name(set, "trans");
    return set;
}
constexpr FieldNameSet UPDATE_NAMES = make_update_names();
static_assert(UPDATE_NAMES.count == UPDATE_TRANS + 1 && UPDATE_NAMES.count <= 32, "one bit a field, names unique");

// The quick encoding finds a value by its field's one name. A table with a second name for the
// clear form would have values it has no place for, so such tables are kept out at compile time.
template <size_t N>
constexpr bool one_name_each(const FlaggedField (&fields)[N]) {
    for (const FlaggedField& f : fields) {
        if (!f.name_when_clear.empty()) return false;
    }
    return true;
}
static_assert(one_name_each(ENTITY_UPDATE_FIELDS) && one_name_each(ENTITY_UPDATE_EXTENDED_FIELDS),
              "an update's fields have one name in both forms");

// What quick_flagged needs of a table of at most 32 flagged fields, worked
// out once: by place, the fields a bit only announces, the fields whose bit
// chooses their form, the fields there whatever the bits, and each field's
// bit.
struct QuickFlags {
    // Two numberings meet in this struct. `announcing`, `table_bits` and the entries of `bits` are
    // flags of the protocol's mask; the members with "places" in their names hold one bit for each
    // table entry. Both are plain 32-bit numbers, so the compiler will not notice a mix-up.
    uint32_t announcing = 0;
    uint32_t announcing_places = 0;
    uint32_t choosing_places = 0;
    uint32_t always_places = 0;
    uint32_t bits[32] = {};
    uint32_t table_bits = 0;             // the bits of the table's fields
    uint32_t places_of_bits[32] = {};    // by bit number, the places of the fields it stands for
};
template <size_t N>
constexpr QuickFlags quick_flags(const FlaggedField (&fields)[N]) {
    static_assert(N <= 32, "a place a bit");
    QuickFlags q;
    const uint32_t choosing = choosing_bits(fields);
    q.announcing = announcing_bits(fields);
    for (size_t i = 0; i < N; ++i) {
        const FlaggedField& f = fields[i];
        q.bits[i] = f.bit;
        q.table_bits |= f.bit;
        // One flag may govern several fields, so each flag gets a set of places and not a single
        // one.
        for (int b = 0; b < 32; ++b) {
            if (f.bit & (1u << b)) q.places_of_bits[b] |= 1u << i;
        }
        // A field whose bit chooses its form is there in one form or the other, so it counts as
        // always present: an entity update has an entity number whatever its flags.
        if (f.bit == ALWAYS || f.when_clear != NONE) q.always_places |= 1u << i;
        if (f.bit != ALWAYS && !(choosing & f.bit)) q.announcing_places |= 1u << i;
        if (f.bit != ALWAYS && (choosing & f.bit) && f.when_clear != NONE) q.choosing_places |= 1u << i;
    }
    return q;
}
constexpr QuickFlags UPDATE_FLAGS = quick_flags(ENTITY_UPDATE_FIELDS);
constexpr QuickFlags UPDATE_EXTENDED_FLAGS = quick_flags(ENTITY_UPDATE_EXTENDED_FIELDS);

// encode_flagged, from the values mapped to their places; `given` holds the
// table's places of the fields given. The fields' bytes go to `out`, which
// has room for four bytes a field of the table.
template <size_t N>
bool quick_flagged(const FlaggedField (&fields)[N], const QuickFlags& q, const std::string_view* values,
                   uint32_t given, const Sizes& s, uint32_t& bits, std::string& error, uint8_t*& out) {
    // These loops visit the set bits from the lowest up, clearing one each round: places 0b1010
    // gives 1, then 3. Masking `given` with the table's own places also drops the bits of fields
    // that belong to a later table.
    uint32_t announced = 0;
    for (uint32_t places = given & q.announcing_places; places != 0; places &= places - 1) {
        announced |= q.bits[__builtin_ctz(places)];
    }
    for (uint32_t places = given & q.choosing_places; places != 0; places &= places - 1) {
        const FlaggedField& f = fields[__builtin_ctz(places)];
        std::string_view value = values[__builtin_ctz(places)];
        // The same widening rule as in encode_flagged(); the two have to stay alike, or a line
        // would give different bytes depending on which path took it.
        if (!fits(f.when_clear, s, value) && fits(f.when_set, s, value)) bits |= f.bit;
    }
    bits = (bits & ~q.announcing) | announced;
    // Gathers the places to write: those always there and those whose flag is set. As places are
    // taken from the lowest up, the fields come out in table order, which the message needs.
    uint32_t present = q.always_places;
    for (uint32_t set = bits & q.table_bits; set != 0; set &= set - 1) present |= q.places_of_bits[__builtin_ctz(set)];
    uint8_t* p = out;
    for (; present != 0; present &= present - 1) {
        int i = __builtin_ctz(present);
        const FlaggedField& f = fields[i];
        bool set = f.bit == ALWAYS || (bits & f.bit);
        Field kind = set ? f.when_set : f.when_clear;
        if (kind == NONE) continue;
        // A field the bits call for but the line lacks makes the quick path give up; the general
        // encoding then names what is missing.
        if (kind == TEXT || !(given >> i & 1)) return false;
        ListingValue v = value_kind(kind, s);
        uint32_t value;
        // A list is no number: left to the field-by-field encoding.
        if (!quick_listing_value(v, values[i], value, error)) return false;
        p = store_listing_value(p, v, value);
    }
    // The caller's pointer moves only when every field went in, so a refusal leaves it at its old
    // place.
    out = p;
    return true;
}

// The bytes an entity update's mask takes at most.
constexpr size_t UPDATE_MASK_MAX = 4;

// Turns mapped values into a whole update. `out` is touched only by the last step, and a false
// result means "not by this path", not that the line is wrong.
bool encode_update_fields_quickly(Encoding& e, const Sizes& s, const std::string_view* values, uint32_t given,
                                  std::vector<uint8_t>& out) {
    if (given >> UPDATE_TRANS & 1) return false;
    // An extended field under the plain protocol is refused here, so that the general path can
    // report it as a field the message does not have.
    if (!s.dialect.extended && (given >> UPDATE_EXTENDED_FIRST) != 0) return false;
    uint32_t bits = 0;
    if ((given >> UPDATE_BITS & 1) && !quick_listing_value(LV_U32, values[UPDATE_BITS], bits, e.error)) return false;
    // The fields are gathered behind room for the mask, which goes in
    // front of them once the fields have settled it.
    uint8_t gathered[UPDATE_MASK_MAX + 4 * (std::size(ENTITY_UPDATE_FIELDS) + std::size(ENTITY_UPDATE_EXTENDED_FIELDS))];
    uint8_t* const fields = gathered + UPDATE_MASK_MAX;
    uint8_t* end = fields;
    if (!quick_flagged(ENTITY_UPDATE_FIELDS, UPDATE_FLAGS, values + UPDATE_FIRST, given >> UPDATE_FIRST, s, bits,
                       e.error, end)) {
        return false;
    }
    if (s.dialect.extended) {
        if (!quick_flagged(ENTITY_UPDATE_EXTENDED_FIELDS, UPDATE_EXTENDED_FLAGS, values + UPDATE_EXTENDED_FIRST,
                           given >> UPDATE_EXTENDED_FIRST, s, bits, e.error, end)) {
            return false;
        }
        // Higher bytes are settled before lower ones, as each of these flags lands in the byte
        // below the one it announces. The test on the shifted bits covers masks whose upper flags
        // came from the fields alone.
        if ((bits & QUAKE_U_EXTEND2) || (bits >> 24) != 0) bits |= QUAKE_U_EXTEND2;
        if ((bits & QUAKE_U_EXTEND1) || (bits >> 16) != 0) bits |= QUAKE_U_EXTEND1;
    } else {
        // The "trans" field was ruled out at the top, so its flag must not be left over from
        // "bits=": the reader would expect floats that are not there. The general path clears it
        // likewise.
        bits &= ~static_cast<uint32_t>(QUAKE_U_TRANS);
        if ((bits >> 16) != 0) return false;
    }
    if ((bits & QUAKE_U_MOREBITS) || ((bits >> 8) & 0xFF) != 0) bits |= QUAKE_U_MOREBITS;
    uint8_t mask[UPDATE_MASK_MAX];
    size_t mask_bytes = 0;
    // The high bit marks the byte as an entity update and leaves seven bits for flags; flag 7 and
    // up go into the following bytes.
    mask[mask_bytes++] = static_cast<uint8_t>(QUAKE_ENTITY_UPDATE_BIT | (bits & 0x7F));
    if (bits & QUAKE_U_MOREBITS) mask[mask_bytes++] = static_cast<uint8_t>(bits >> 8);
    if (s.dialect.extended && (bits & QUAKE_U_EXTEND1)) mask[mask_bytes++] = static_cast<uint8_t>(bits >> 16);
    if (s.dialect.extended && (bits & QUAKE_U_EXTEND2)) mask[mask_bytes++] = static_cast<uint8_t>(bits >> 24);
    // The mask is placed right against the fields, so that both can be copied as one run. With two
    // mask bytes the run starts two bytes into `gathered`.
    uint8_t* start = fields - mask_bytes;
    std::memcpy(start, mask, mask_bytes);
    out.insert(out.end(), start, end);
    return true;
}

// A client data line, the one of every block, straight from its line as an
// entity update is: its code, mask and fields.
constexpr FieldNameSet make_client_data_names() {
    FieldNameSet set;
    add_field_name(set, "bits");
    for (const FlaggedField& f : CLIENT_DATA_FIELDS) add_field_name(set, f.name);
    return set;
}
constexpr FieldNameSet CLIENT_DATA_NAMES = make_client_data_names();
static_assert(CLIENT_DATA_NAMES.count == 1 + std::size(CLIENT_DATA_FIELDS) && one_name_each(CLIENT_DATA_FIELDS),
              "one place a field, one name a field");
// The quick encoding writes nothing but code, mask and flagged fields. If the layout ever gained a
// fixed field, that field would be left out without a word; this stops the build instead.
static_assert(LAYOUTS[QUAKE_SVC_CLIENT_DATA].field_count == 0 && LAYOUTS[QUAKE_SVC_CLIENT_DATA].tail == TAIL_CLIENT_DATA,
              "client data is its mask and its flagged fields");
constexpr QuickFlags CLIENT_DATA_FLAGS = quick_flags(CLIENT_DATA_FIELDS);
constexpr std::string_view CLIENT_DATA_NAME = LAYOUTS[QUAKE_SVC_CLIENT_DATA].name;

// Works like the update's quick path, with the code byte in front. On refusal it clears the error
// and leaves `out` as it was, so build_line() can go on to split the line and encode it the
// general way.
bool encode_client_data_text_quickly(Encoding& e, const Sizes& s, std::string_view text, size_t from,
                                     std::vector<uint8_t>& out) {
    FieldValues<CLIENT_DATA_NAMES.count> mapped;
    std::string_view* const values = mapped.at;
    uint64_t given;
    if (!map_line_fields(text, from, CLIENT_DATA_NAMES, values, given)) return false;
    uint32_t bits = 0;
    if ((given & 1) && !quick_listing_value(LV_U32, values[0], bits, e.error)) {
        e.error.clear();
        return false;
    }
    constexpr size_t MASK_MAX = 4;
    // One byte of code, 4 of mask and 4 for each of the 28 fields: 117 at most.
    uint8_t gathered[1 + MASK_MAX + 4 * std::size(CLIENT_DATA_FIELDS)];
    uint8_t* const fields = gathered + 1 + MASK_MAX;
    uint8_t* end = fields;
    // Place 0 is the mask, so both the values and the given bits are moved by one to line up with
    // the field table.
    if (!quick_flagged(CLIENT_DATA_FIELDS, CLIENT_DATA_FLAGS, values + 1, static_cast<uint32_t>(given >> 1), s, bits,
                       e.error, end)) {
        e.error.clear();
        return false;
    }
    if ((bits & QUAKE_SU_EXTEND2) || (bits >> 24) != 0) bits |= QUAKE_SU_EXTEND2;
    if ((bits & QUAKE_SU_EXTEND1) || (bits >> 16) != 0) bits |= QUAKE_SU_EXTEND1;
    uint8_t head[1 + MASK_MAX];
    size_t head_bytes = 0;
    head[head_bytes++] = QUAKE_SVC_CLIENT_DATA;
    // Two mask bytes go out even when the upper one is 0; only the third and fourth depend on the
    // extension flags.
    head[head_bytes++] = static_cast<uint8_t>(bits);
    head[head_bytes++] = static_cast<uint8_t>(bits >> 8);
    if (bits & QUAKE_SU_EXTEND1) head[head_bytes++] = static_cast<uint8_t>(bits >> 16);
    if (bits & QUAKE_SU_EXTEND2) head[head_bytes++] = static_cast<uint8_t>(bits >> 24);
    uint8_t* start = fields - head_bytes;
    std::memcpy(start, head, head_bytes);
    out.insert(out.end(), start, end);
    return true;
}

// The quick path for a line that has already been split. An unknown field or one given twice ends
// it at once, since the place bits could not hold both values.
bool encode_entity_update_quickly(Encoding& e, const Sizes& s, std::vector<uint8_t>& out) {
    std::string_view values[UPDATE_NAMES.count];
    uint32_t given = 0;
    for (const ListingToken& token : e.line.tokens) {
        int place = field_name_place(UPDATE_NAMES, token.field);
        if (place < 0 || (given >> place & 1)) return false;
        given |= 1u << place;
        values[place] = token.value;
    }
    if (!encode_update_fields_quickly(e, s, values, given, out)) return false;
    // Marked only after success, so that build_line() does not report them as unknown fields.
    // After a refusal the general path starts with the marks as they were.
    for (ListingToken& token : e.line.tokens) token.used = true;
    return true;
}

// An entity update straight from its line (its fields from `from` on), not
// split into tokens.
bool encode_update_text_quickly(Encoding& e, const Sizes& s, std::string_view text, size_t from,
                                std::vector<uint8_t>& out) {
    FieldValues<UPDATE_NAMES.count> mapped;
    std::string_view* const values = mapped.at;
    uint64_t given;
    size_t start = out.size();
    if (map_line_fields(text, from, UPDATE_NAMES, values, given) &&
        encode_update_fields_quickly(e, s, values, static_cast<uint32_t>(given), out)) {
        return true;
    }
    out.resize(start);
    e.error.clear();
    return false;
}

// Tries the quick path first and clears its traces if it refuses. The general path gathers the
// fields in a buffer of their own, because the mask comes before them in the message but is known
// only after they have been encoded.
bool encode_entity_update(Encoding& e, const Sizes& s, std::vector<uint8_t>& out) {
    size_t start = out.size();
    if (encode_entity_update_quickly(e, s, out)) return true;
    out.resize(start);
    e.error.clear();
    uint32_t bits;
    if (!read_bits(e, UINT32_MAX, bits)) return false;
    std::vector<uint8_t>& fields = e.fields;
    fields.clear();
    if (!encode_flagged(e, s, ENTITY_UPDATE_FIELDS, bits, fields)) return false;
    if (s.dialect.extended) {
        if (!encode_flagged(e, s, ENTITY_UPDATE_EXTENDED_FIELDS, bits, fields)) return false;
        if ((bits & QUAKE_U_EXTEND2) || (bits >> 24) != 0) bits |= QUAKE_U_EXTEND2;
        if ((bits & QUAKE_U_EXTEND1) || (bits >> 16) != 0) bits |= QUAKE_U_EXTEND1;
    } else {
        ListingToken* trans = find_token(e.line, "trans");
        // The presence of "trans" alone decides this flag; what "bits=" said about it is overruled
        // either way.
        bits = trans != nullptr ? bits | QUAKE_U_TRANS : bits & ~static_cast<uint32_t>(QUAKE_U_TRANS);
        if ((bits >> 16) != 0) {
            e.error = "bits: protocol 15 has no entity bits above 0xffff";
            return false;
        }
        if (trans != nullptr) {
            split_listing_list(trans->value, e.scratch);
            float values[3];
            bool good = e.scratch.size() == 2 || e.scratch.size() == 3;
            for (size_t i = 0; good && i < e.scratch.size(); ++i) {
                good = parse_listing_float(e.scratch[i], values[i], e.error);
            }
            // The count and the first value have to agree, as a reader decides by the first value
            // whether a third float follows: "2,0.5,1" and "1,0.5" pass, "2,0.5" and "1,0.5,1" do
            // not.
            if (good && (values[0] == NEHAHRA_THREE_FLOATS) != (e.scratch.size() == 3)) {
                e.error = "trans takes three values when the first is 2, two otherwise";
                return false;
            }
            if (!good) {
                if (e.error.empty()) e.error = "trans takes two or three values";
                e.error = joined("trans: ", e.error);
                return false;
            }
            for (size_t i = 0; i < e.scratch.size(); ++i) {
                uint32_t raw;
                std::memcpy(&raw, &values[i], sizeof raw);
                uint8_t b[4];
                write_le32(b, raw);
                fields.insert(fields.end(), b, b + 4);
            }
        }
    }
    if ((bits & QUAKE_U_MOREBITS) || ((bits >> 8) & 0xFF) != 0) bits |= QUAKE_U_MOREBITS;
    out.push_back(static_cast<uint8_t>(QUAKE_ENTITY_UPDATE_BIT | (bits & 0x7F)));
    if (bits & QUAKE_U_MOREBITS) out.push_back(static_cast<uint8_t>(bits >> 8));
    if (s.dialect.extended && (bits & QUAKE_U_EXTEND1)) out.push_back(static_cast<uint8_t>(bits >> 16));
    if (s.dialect.extended && (bits & QUAKE_U_EXTEND2)) out.push_back(static_cast<uint8_t>(bits >> 24));
    out.insert(out.end(), fields.begin(), fields.end());
    return true;
}

// Writes the names one after another and a final zero byte for the empty name that ends the list.
// The field must be given, even if it has nothing in it.
bool encode_name_list(Encoding& e, const char* field, std::vector<uint8_t>& out) {
    ListingToken* token = find_token(e.line, field);
    if (token == nullptr) {
        e.error = joined("missing field ", field);
        return false;
    }
    split_listing_list(token->value, e.scratch);
    std::vector<std::string_view> names = e.scratch;
    for (std::string_view name : names) {
        if (!encode_text(e, name, field, out)) return false;
        // Each text ends in a zero byte. Two zeros at the end of `out` therefore mean that the
        // name just written was empty, the first zero being the end of the text before it; for the
        // first model that is the level name.
        if (out.size() >= 2 && out[out.size() - 2] == 0) {
            e.error = joined(field, ": an empty name ends the list; it cannot be in it");
            return false;
        }
    }
    out.push_back(0);
    return true;
}

// Writes the fields in the order decode_server_info() reads them. `s` changes only at the end;
// until then the old sizes do no harm, since bytes and texts are the same in each protocol. Bytes
// left in `out` by a failure are cut off by build_line().
bool encode_server_info(Encoding& e, Sizes& s, std::vector<uint8_t>& out) {
    out.push_back(QUAKE_SVC_SERVER_INFO);
    std::string_view item;
    uint8_t value[4];
    if (!next_value(e, "protocol", item) || !parse_listing_value(LV_S32, item, value, e.error)) return false;
    int32_t protocol = read_le32_signed(value);
    if (!is_known_quake_protocol(protocol)) {
        e.error = joined("protocol ", std::to_string(protocol), " is none of 15, 666 and 999");
        return false;
    }
    out.insert(out.end(), value, value + 4);
    uint32_t flags = 0;
    if (!finish_values(e)) return false;
    if (protocol == QUAKE_PROTOCOL_FLAGGED) {
        if (!next_value(e, "flags", item) || !parse_listing_value(LV_U32, item, value, e.error)) return false;
        flags = read_le32(value);
        out.insert(out.end(), value, value + 4);
    }
    if (!encode_value(e, BYTE, s, "maxclients", out) || !encode_value(e, BYTE, s, "gametype", out) ||
        !encode_value(e, TEXT, s, "levelname", out) || !finish_values(e)) {
        return false;
    }
    if (!encode_name_list(e, "models", out) || !encode_name_list(e, "sounds", out)) return false;
    s = sizes_of(protocol, flags);
    return true;
}

// The message names by code, found in one probe (code 0 is no message).
constexpr FieldNameSet make_message_names() {
    // Codes without a layout are added under an empty name, so that a name's place stays equal to
    // its code.
    FieldNameSet set;
    for (const MessageLayout& layout : LAYOUTS) add_field_name(set, layout.known ? layout.name : "");
    return set;
}
constexpr FieldNameSet MESSAGE_NAME_SET = make_message_names();
static_assert(MESSAGE_CODES <= FIELD_SET_MAX, "a place for every code");

int message_code(std::string_view name) {
    // An empty name is turned away first because the set holds empty entries for the unused codes.
    // The result is -1 for a name that is no message.
    int code = name.empty() ? -1 : field_name_place(MESSAGE_NAME_SET, name);
    return code > 0 && LAYOUTS[static_cast<size_t>(code)].known ? code : -1;
}

// Encodes the fixed fields straight into `out`, then the tail its layout calls for. Tails with a
// mask gather their fields in e.fields first, since encode_flagged() can still change the mask
// that has to precede them. `s` changes only for a server info or a version.
bool encode_message(Encoding& e, int code, Sizes& s, std::vector<uint8_t>& out) {
    if (code == QUAKE_SVC_SERVER_INFO) return encode_server_info(e, s, out);
    const MessageLayout& layout = LAYOUTS[static_cast<size_t>(code)];
    out.push_back(static_cast<uint8_t>(code));
    for (uint8_t i = 0; i < layout.field_count; ++i) {
        if (!encode_value(e, layout.fields[i], s, layout.field_names[i], out)) return false;
    }
    if (!finish_values(e)) return false;
    uint32_t bits;
    switch (layout.tail) {
        case TAIL_SOUND: {
            std::vector<uint8_t>& fields = e.fields;
            fields.clear();
            if (!read_bits(e, 0xFF, bits) || !encode_flagged(e, s, SOUND_FIELDS, bits, fields)) return false;
            out.push_back(static_cast<uint8_t>(bits));
            out.insert(out.end(), fields.begin(), fields.end());
            break;
        }
        case TAIL_CLIENT_DATA: {
            std::vector<uint8_t>& fields = e.fields;
            fields.clear();
            if (!read_bits(e, UINT32_MAX, bits) || !encode_flagged(e, s, CLIENT_DATA_FIELDS, bits, fields)) {
                return false;
            }
            // The same settling of the extension flags as in the quick path, and in the same
            // order, so that both give equal bytes.
            if ((bits & QUAKE_SU_EXTEND2) || (bits >> 24) != 0) bits |= QUAKE_SU_EXTEND2;
            if ((bits & QUAKE_SU_EXTEND1) || (bits >> 16) != 0) bits |= QUAKE_SU_EXTEND1;
            out.push_back(static_cast<uint8_t>(bits));
            out.push_back(static_cast<uint8_t>(bits >> 8));
            if (bits & QUAKE_SU_EXTEND1) out.push_back(static_cast<uint8_t>(bits >> 16));
            if (bits & QUAKE_SU_EXTEND2) out.push_back(static_cast<uint8_t>(bits >> 24));
            out.insert(out.end(), fields.begin(), fields.end());
            break;
        }
        case TAIL_TEMP_ENTITY: {
            std::string_view item;
            int64_t type;
            if (!next_value(e, "type", item)) return false;
            // The range, 0 to 13, is checked before the type is used as an index into the layouts.
            if (!parse_listing_integer(item, 0, TEMP_ENTITY_TYPES - 1, type, e.error)) {
                e.error = joined("type: ", e.error);
                return false;
            }
            if (!finish_values(e)) return false;
            out.push_back(static_cast<uint8_t>(type));
            const TempEntityLayout& te = TEMP_ENTITY_LAYOUTS[type];
            for (uint8_t i = 0; i < te.field_count; ++i) {
                if (!encode_value(e, te.fields[i].kind, s, te.fields[i].name, out)) return false;
            }
            if (!finish_values(e)) return false;
            break;
        }
        case TAIL_FLAGGED_BASELINE: {
            std::vector<uint8_t>& fields = e.fields;
            fields.clear();
            if (!read_bits(e, 0xFF, bits) || !encode_flagged(e, s, FLAGGED_BASELINE_FIELDS, bits, fields)) {
                return false;
            }
            out.push_back(static_cast<uint8_t>(bits));
            out.insert(out.end(), fields.begin(), fields.end());
            break;
        }
        case TAIL_NONE:
        case TAIL_SERVER_INFO: break;
    }
    if (code == QUAKE_SVC_VERSION) {
        // The version's one field is a four-byte number and has just been written, so it can be
        // read back from the end of `out`.
        int32_t protocol = read_le32_signed(out.data() + out.size() - 4);
        if (!is_known_quake_protocol(protocol)) {
            e.error = joined("protocol ", std::to_string(protocol), " is none of 15, 666 and 999");
            return false;
        }
        s = sizes_of(protocol, s.flags);
    }
    return true;
}

// What a build remembers between lines. The messages are held in `block` because the header in
// front of them carries their total length, which is known only when the block is closed.
struct QuakeBuild {
    QuakeBuild(DemoOutput& o, ListingFaults& f) : out(o), faults(f) {}
    DemoOutput& out;
    ListingFaults& faults;
    bool header_allowed = true;  // nothing but the header may come before the first block
    bool in_block = false;
    bool in_tail = false;
    int64_t block_line = 0;
    bool length_given = false;
    int32_t length = 0;
    uint8_t angles[12] = {};
    std::vector<uint8_t> block;
    std::vector<uint8_t> raw;
};

// Writes the open block, if there is one, and closes it; calling it with none open does nothing,
// so the callers need not ask. A given length is written as it stands, even where it differs from
// the bytes gathered, and is not held against the limit. A block over the limit without a given
// length is reported under the line that began it and not written.
void finish_block(QuakeBuild& b) {
    if (!b.in_block) return;
    b.in_block = false;
    if (!b.length_given && b.block.size() > static_cast<size_t>(QUAKE_MAX_BLOCK_LENGTH)) {
        listing_fault(b.faults, b.block_line,
                      "the block's messages take " + std::to_string(b.block.size()) + " bytes, more than " +
                          std::to_string(QUAKE_MAX_BLOCK_LENGTH));
        return;
    }
    uint8_t header[QUAKE_BLOCK_HEADER_SIZE];
    write_le32(header, b.length_given ? static_cast<uint32_t>(b.length) : static_cast<uint32_t>(b.block.size()));
    std::memcpy(header + 4, b.angles, sizeof b.angles);
    write_demo_bytes(b.out, header, sizeof header);
    write_demo_bytes(b.out, b.block.data(), b.block.size());
}

bool start_block(QuakeBuild& b, Encoding& e, int64_t line_number) {
    finish_block(b);
    b.block.clear();
    b.block_line = line_number;
    b.length_given = false;
    // The block's messages are checked even when this line has a fault.
    b.in_block = true;
    // The result is dropped on purpose: the call makes the field count as known, so that it is not
    // reported as unknown later.
    find_token(e.line, "offset");  // where the dump found it; a build puts the block where it falls
    ListingToken* length = find_token(e.line, "length");
    if (length != nullptr) {
        int64_t value;
        if (!parse_listing_integer(length->value, INT32_MIN, INT32_MAX, value, e.error)) {
            e.error = joined("length: ", e.error);
            return false;
        }
        b.length_given = true;
        b.length = static_cast<int32_t>(value);
    }
    // A float is four bytes in each protocol, so the default sizes do for the angles.
    Sizes float_sizes;
    std::vector<uint8_t> angles;
    for (int i = 0; i < 3; ++i) {
        if (!encode_value(e, FLOAT, float_sizes, "angles", angles)) return false;
    }
    if (!finish_values(e)) return false;
    // Three floats of four bytes fill the twelve bytes exactly; the loop above has returned early
    // if one was missing.
    std::memcpy(b.angles, angles.data(), sizeof b.angles);
    return true;
}

bool write_header(QuakeBuild& b, Encoding& e) {
    if (!b.header_allowed) {
        e.error = "the header must come before the first block";
        return false;
    }
    ListingToken* text = find_token(e.line, "text");
    if (text == nullptr) {
        e.error = "missing field text";
        return false;
    }
    e.text.clear();
    if (!parse_quoted(text->value, e.text, e.error)) return false;
    // The first newline must be the last character. A text without one, or with more after it,
    // would not be read back as a single header line.
    size_t newline = e.text.find('\n');
    if (newline == std::string::npos || newline + 1 != e.text.size()) {
        e.error = "the header is a line: it ends with its one \\n";
        return false;
    }
    write_demo_bytes(b.out, reinterpret_cast<const uint8_t*>(e.text.data()), e.text.size());
    b.header_allowed = false;
    return true;
}

// Handles one line of the listing: raw bytes first, then the quick encodings, then the general way
// by tokens. False means a fault, described in e.error; the caller records it and goes on with the
// next line, so one build can report several faults.
bool build_line(QuakeBuild& b, Encoding& e, Sizes& s, std::string_view text, int64_t line_number) {
    if (text.substr(0, 4) == "raw " || text == "raw") {
        std::vector<uint8_t>& raw = b.raw;  // keeps its room from line to line
        raw.clear();
        // A bare "raw" has nothing after it and gives no bytes; otherwise the hex starts behind
        // the four characters of "raw ".
        std::string_view hex = text.substr(text.size() > 4 ? 4 : text.size());
        while (!hex.empty() && hex.back() == ' ') hex.remove_suffix(1);
        if (!parse_hex(hex, raw, e.error)) return false;
        // In the tail bytes go straight to the output, as no length has to precede them; in a
        // block they join the messages and count towards its length.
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
    // Most lines are entity updates: encoded without splitting them.
    if (b.in_block && !b.in_tail) {
        constexpr std::string_view update = ENTITY_UPDATE_NAME;
        // A refusal here is not yet a fault: the line falls through to be split and encoded again,
        // and that attempt supplies the error text. Neither kind of message changes the protocol,
        // so `s` needs no copy.
        if (line_named(text, update) && encode_update_text_quickly(e, s, text, update.size(), b.block)) return true;
        if (line_named(text, CLIENT_DATA_NAME) &&
            encode_client_data_text_quickly(e, s, text, CLIENT_DATA_NAME.size(), b.block)) {
            return true;
        }
    }
    if (!split_listing_line(text, e.line, e.error)) return false;
    std::string_view name = e.line.name;
    if (name.empty()) return true;
    bool done;
    if (b.in_tail) {
        e.error = "only raw lines may follow the tail";
        return false;
    }
    if (name == "header") {
        done = write_header(b, e);
    } else if (name == "block") {
        b.header_allowed = false;
        done = start_block(b, e, line_number);
    } else if (name == "tail") {
        // The open block has to be written before the first raw line of the tail, which goes
        // directly to the output.
        finish_block(b);
        find_token(e.line, "offset");
        b.header_allowed = false;
        b.in_tail = true;
        done = true;
    } else {
        // The high bit itself stands for an entity update, as updates have no single code; it lies
        // above the message codes of the table, so the two cannot be confused.
        int code = name == ENTITY_UPDATE_NAME ? QUAKE_ENTITY_UPDATE_BIT : message_code(name);
        if (code < 0) {
            e.error = joined("unknown message '", name, "'");
            return false;
        }
        if (!b.in_block) {
            e.error = "a message outside a block";
            return false;
        }
        // A message that fails is taken out of the block again and its change of protocol is not
        // adopted, so later lines are checked as if it had not been there.
        size_t start = b.block.size();
        Sizes after = s;
        done = code == QUAKE_ENTITY_UPDATE_BIT ? encode_entity_update(e, after, b.block)
                                               : encode_message(e, code, after, b.block);
        if (done) {
            s = after;
        } else {
            b.block.resize(start);
        }
    }
    if (!done) return false;
    // Catches misspelt fields, which the encoders do not see because they ask only for names they
    // know. It comes last, when every field the line's kind uses has been looked up.
    if (const ListingToken* unknown = unused_token(e.line)) {
        e.error = joined("unknown field '", unknown->field, "' of ", name);
        return false;
    }
    return true;
}

}  // namespace

// Reads the listing line by line, with one encoder and one set of sizes kept throughout, because a
// protocol set in one block holds for the next. Faults are collected and do not end the loop.
void build_quake_demo(ListingReader& reader, DemoOutput& out, ListingFaults& faults) {
    QuakeBuild b(out, faults);
    ListingLine line;
    Encoding e(line);
    Sizes s;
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
    // The last block has no later line to close it. After a tail it is closed already and this
    // call does nothing.
    finish_block(b);
}
