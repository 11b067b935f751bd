// The text of a demo listing (--dump, --build), shared by both games: how
// values, texts and undecoded bytes are written on a line, and how a line is
// read back into its name and its `field=value` tokens.
//
// A listing line is a name, then fields separated by blanks:
//
//   svc_print level=2 text="You got the \"shells\"\n"
//
// A text is quoted; inside the quotes \\, \" and \n, \t, \r stand for
// themselves and every other byte below 0x20 or from 0x7F on is \xHH, so that
// any byte of a demo survives and none reaches a terminal as a control byte.
// A list of values is written with commas between them, texts too
// ("a","b"). Bytes shown as they are in the demo are hex, two digits a byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// The texts `parts` one after another: the faults' lines are made so.
template <typename... Parts>
std::string joined(const Parts&... parts) {
    std::string out;
    (out.append(std::string_view(parts)), ...);
    return out;
}

// The first token of every listing's first line.
constexpr const char* LISTING_FORMAT_NAME = "dorvanel-listing";
constexpr int LISTING_FORMAT_VERSION = 1;

// Raw bytes go out this many to a line.
constexpr size_t LISTING_RAW_PER_LINE = 32;

// A line longer than this is refused by the reader; the longest line a dump
// writes (a text of 64 KiB, each byte escaped) is shorter.
constexpr size_t LISTING_LINE_MAX = 1u << 20;

// The kinds of value a field holds, by how it is stored in the demo.
enum ListingValue : uint8_t {
    LV_U8,     // byte, 0-255
    LV_S8,     // char, -128-127
    LV_U16,    // unsigned short
    LV_S16,    // short
    LV_S24,    // three bytes, signed (protocol 999's 24-bit coordinates)
    LV_S32,    // long
    LV_U32,    // unsigned long, written in hex (bit masks)
    LV_F32,    // float
    LV_FIX8,   // short of eighths, written as a decimal ("-12.375")
};

// Bytes a value of `kind` takes.
constexpr size_t listing_value_width(ListingValue kind) {
    switch (kind) {
        case LV_U8:
        case LV_S8: return 1;
        case LV_U16:
        case LV_S16:
        case LV_FIX8: return 2;
        case LV_S24: return 3;
        case LV_S32:
        case LV_U32:
        case LV_F32: return 4;
    }
    return 1;
}

// Copies `n` bytes; a short copy (names, digits) is two overlapping loads
// and stores of fixed size rather than a library call.
inline void copy_listing_bytes(char* out, const char* from, size_t n) {
    if (n >= 8 && n <= 16) {
        std::memcpy(out, from, 8);
        std::memcpy(out + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(out, from, 4);
        std::memcpy(out + n - 4, from + n - 4, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) out[i] = from[i];
    } else {
        std::memcpy(out, from, n);
    }
}

// Listing text being made: a buffer that grows only when a piece does not
// fit, so that the dump's writers check the room once a value, not once a
// byte (std::string checks, and calls out of line, for every character).
struct ListingText {
    std::vector<char> store;  // its size is the room; `size` bytes are text
    size_t size = 0;

    // Room for `n` more bytes at the end; write them, then `advance`.
    char* room(size_t n) {
        if (store.size() - size < n) grow(n);
        return store.data() + size;
    }
    void advance(char* end) { size = static_cast<size_t>(end - store.data()); }
    void push_back(char c) { *room(1) = c; ++size; }
    void append(std::string_view text) {
        copy_listing_bytes(room(text.size()), text.data(), text.size());
        size += text.size();
    }
    void resize(size_t n) { size = n < size ? n : size; }  // shrinks only
    void insert(size_t at, std::string_view text) {
        room(text.size());
        std::memmove(store.data() + at + text.size(), store.data() + at, size - at);
        std::memcpy(store.data() + at, text.data(), text.size());
        size += text.size();
    }
    std::string_view view() const { return std::string_view(store.data(), size); }
    void clear() { size = 0; }
    void grow(size_t n);
};

// The longest text write_listing_value writes.
constexpr size_t LISTING_VALUE_MAX = 48;

// Writes the value of `kind` stored at `p` at `out`, which has room for
// LISTING_VALUE_MAX bytes; returns the end.
char* write_listing_value(char* out, ListingValue kind, const uint8_t* p);

// Appends to listing text: a value, a float, a quoted text, hex, raw lines.
void append_listing_value(ListingText& out, ListingValue kind, const uint8_t* p);
void append_listing_float(ListingText& out, float value);
void append_quoted(ListingText& out, const uint8_t* text, size_t length);
void append_hex(ListingText& out, const uint8_t* bytes, size_t length);
void append_raw_lines(ListingText& out, const uint8_t* bytes, size_t length);
void append_decimal(ListingText& out, int64_t value);

// Appends the value of `kind` stored at `p` (listing_value_width bytes).
void append_listing_value(std::string& out, ListingValue kind, const uint8_t* p);

// Appends a float so that reading it back gives the same bits: the shortest
// decimal form that does, or #XXXXXXXX (its bits) for a NaN.
void append_listing_float(std::string& out, float value);

// Appends `text` quoted and escaped.
void append_quoted(std::string& out, const uint8_t* text, size_t length);

// Appends `length` bytes as hex.
void append_hex(std::string& out, const uint8_t* bytes, size_t length);

// Parses one value of `kind` from `text` and stores it at `out`
// (listing_value_width bytes). False with `error` set when it is no such
// value or out of the kind's range.
bool parse_listing_value(ListingValue kind, std::string_view text, uint8_t* out, std::string& error);

// Parses a whole decimal or 0x hex integer within [min, max].
bool parse_listing_integer(std::string_view text, int64_t min, int64_t max, int64_t& value, std::string& error);

// Parses a float as append_listing_float writes it.
bool parse_listing_float(std::string_view text, float& value, std::string& error);

// The common forms, read at once: a decimal of at most 12 characters
// ([-]digits), and eighths as write_eighths writes them ([-]digits and one
// to three places of a whole number of eighths). False for any other form
// (which the parsers above read, or refuse with a reason).
inline bool read_short_decimal(std::string_view text, int64_t& value) {
    if (text.empty() || text.size() > 12) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (digit > 9) return false;
        magnitude = magnitude * 10 + digit;
    }
    value = text[0] == '-' ? -magnitude : magnitude;
    return true;
}

inline bool read_short_eighths(std::string_view text, int64_t& value) {
    if (text.empty() || text.size() > 12) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    const size_t first = i;
    int64_t whole = 0;
    for (; i < text.size(); ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (digit > 9) break;
        whole = whole * 10 + digit;
    }
    if (i == first) return false;
    int64_t eighth = 0;
    if (i < text.size()) {
        size_t places = text.size() - i - 1;
        if (text[i] != '.' || places < 1 || places > 3) return false;
        int64_t thousandths = 0;
        for (++i; i < text.size(); ++i) {
            unsigned digit = static_cast<unsigned>(text[i] - '0');
            if (digit > 9) return false;
            thousandths = thousandths * 10 + digit;
        }
        for (; places < 3; ++places) thousandths *= 10;
        if (thousandths % 125 != 0) return false;
        eighth = thousandths / 125;
    }
    value = whole * 8 + eighth;
    if (text[0] == '-') value = -value;
    return true;
}

// The bytes of a value of each kind, by kind: a table, where
// listing_value_width's switch would cost a branch a byte.
inline constexpr uint8_t LISTING_VALUE_WIDTHS[] = {
    listing_value_width(LV_U8),  listing_value_width(LV_S8),  listing_value_width(LV_U16),
    listing_value_width(LV_S16), listing_value_width(LV_S24), listing_value_width(LV_S32),
    listing_value_width(LV_U32), listing_value_width(LV_F32), listing_value_width(LV_FIX8)};
static_assert(sizeof LISTING_VALUE_WIDTHS == LV_FIX8 + 1, "a width a kind");

// What read_quick_value made of a value.
enum QuickValue : uint8_t {
    QUICK_VALUE,         // a value of the kind, in `bits`
    QUICK_OUT_OF_RANGE,  // a number of the common form, out of the kind's range: no value of it in any form
    QUICK_OTHER_FORM,    // none of the common forms (hex, a float, a sign, a fault): for parse_listing_value
};

// A bit mask as the dump writes it, 0x and one to eight hex digits.
QuickValue read_quick_mask(std::string_view text, uint32_t& bits);

// Reads the common forms of a value of `kind` (short decimals and eighths,
// and masks) into the bits it is stored as (the low listing_value_width
// bytes).
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline QuickValue read_quick_value(ListingValue kind, std::string_view text, uint32_t& bits) {
    int64_t v;
    int64_t low;
    int64_t high;
    switch (kind) {
        case LV_U8: low = 0, high = UINT8_MAX; break;
        case LV_S8: low = INT8_MIN, high = INT8_MAX; break;
        case LV_U16: low = 0, high = UINT16_MAX; break;
        case LV_S16: low = INT16_MIN, high = INT16_MAX; break;
        case LV_S24: low = -0x800000, high = 0x7FFFFF; break;
        case LV_S32: low = INT32_MIN, high = INT32_MAX; break;
        case LV_U32:
            if (text.size() > 2 && text[1] == 'x') return read_quick_mask(text, bits);
            low = 0, high = UINT32_MAX;
            break;
        case LV_FIX8:
            if (!read_short_eighths(text, v)) return QUICK_OTHER_FORM;
            if (v < INT16_MIN || v > INT16_MAX) return QUICK_OUT_OF_RANGE;
            bits = static_cast<uint32_t>(v);
            return QUICK_VALUE;
        default: return QUICK_OTHER_FORM;
    }
    if (!read_short_decimal(text, v)) return QUICK_OTHER_FORM;
    if (v < low || v > high) return QUICK_OUT_OF_RANGE;
    bits = static_cast<uint32_t>(v);
    return QUICK_VALUE;
}

// Stores the four bytes of `bits` at `out`, which has room for them, and
// returns the end of the value of `kind` they hold.
inline uint8_t* store_listing_value(uint8_t* out, ListingValue kind, uint32_t bits) {
    out[0] = static_cast<uint8_t>(bits);
    out[1] = static_cast<uint8_t>(bits >> 8);
    out[2] = static_cast<uint8_t>(bits >> 16);
    out[3] = static_cast<uint8_t>(bits >> 24);
    return out + LISTING_VALUE_WIDTHS[kind];
}

// parse_listing_value, with the common forms read in line.
inline bool parse_listing_value_quickly(ListingValue kind, std::string_view text, uint8_t* out, std::string& error) {
    uint32_t bits;
    if (read_quick_value(kind, text, bits) != QUICK_VALUE) return parse_listing_value(kind, text, out, error);
    for (size_t b = 0; b < LISTING_VALUE_WIDTHS[kind]; ++b) out[b] = static_cast<uint8_t>(bits >> (8 * b));
    return true;
}

// A value for the quick encodings, into its bits; false when the text is
// no value of `kind` (`error` may then be set; a quick encoding that meets
// such a value leaves the line to the field-by-field encoding).
inline bool quick_listing_value(ListingValue kind, std::string_view text, uint32_t& bits, std::string& error) {
    QuickValue read = read_quick_value(kind, text, bits);
    if (read != QUICK_OTHER_FORM) return read == QUICK_VALUE;
    uint8_t value[4] = {};
    if (!parse_listing_value(kind, text, value, error)) return false;
    bits = static_cast<uint32_t>(value[0]) | static_cast<uint32_t>(value[1]) << 8 |
           static_cast<uint32_t>(value[2]) << 16 | static_cast<uint32_t>(value[3]) << 24;
    return true;
}

// Parses hex digits into bytes (appended to `out`).
bool parse_hex(std::string_view text, std::vector<uint8_t>& out, std::string& error);

// Splits a comma list into its items; a quoted item may hold commas.
void split_listing_list(std::string_view text, std::vector<std::string_view>& items);

// Unquotes one quoted text (appended to `out`); false on a bad escape or a
// missing closing quote.
bool parse_quoted(std::string_view text, std::string& out, std::string& error);

// One `field=value` of a line; `value` keeps its quotes.
struct ListingToken {
    std::string_view field;
    std::string_view value;
    bool used = false;
};

// A line read back: its name and its tokens, and an index of the tokens by
// field name, made at the first look-up, so that a decoder asking for each
// of its fields by name costs one probe a field, not a scan of the line (an
// entity line is asked for twenty names). A line of a few tokens, or of
// more than the index holds, is scanned.
constexpr size_t LISTING_INDEX_SLOTS = 128;
constexpr size_t LISTING_INDEXED_TOKENS = 64;
constexpr size_t LISTING_SCANNED_TOKENS = 4;

enum ListingIndexState : uint8_t { INDEX_NOT_MADE, INDEX_MADE, INDEX_NONE };

struct ListingLine {
    std::string_view name;
    std::vector<ListingToken> tokens;
    mutable ListingIndexState index = INDEX_NOT_MADE;
    mutable uint16_t slots[LISTING_INDEX_SLOTS] = {};  // a token's place plus one, 0 for none
};

// Makes the index of `line` (or settles that it is scanned).
void index_listing_line(const ListingLine& line);

// Splits `text` (one line without its newline) into `line`. False with
// `error` set when a token has no '=' or a quote is not closed.
bool split_listing_line(std::string_view text, ListingLine& line, std::string& error);

// Field names are short and many share their length and first letters
// ("origin1", "origin2"): compared in line, a name of 4 to 16 bytes as two
// overlapping words, since the build compares names for every field of
// every line.
inline bool same_name(std::string_view a, std::string_view b) {
    size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    if (n >= 8 && n <= 16) {
        uint64_t x0, y0, x1, y1;
        std::memcpy(&x0, x, 8);
        std::memcpy(&y0, y, 8);
        std::memcpy(&x1, x + n - 8, 8);
        std::memcpy(&y1, y + n - 8, 8);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    if (n >= 4 && n < 8) {
        uint32_t x0, y0, x1, y1;
        std::memcpy(&x0, x, 4);
        std::memcpy(&y0, y, 4);
        std::memcpy(&x1, x + n - 4, 4);
        std::memcpy(&y1, y + n - 4, 4);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    while (n > 0) {
        --n;
        if (x[n] != y[n]) return false;
    }
    return true;
}

// The index slot a field name starts its probe at: its length and its
// first and last two bytes, which tell apart "origin1" and "origin2",
// "stat1" and "stat21".
constexpr size_t listing_name_slot(std::string_view name) {
    size_t n = name.size();
    if (n == 0) return 0;
    uint32_t h = static_cast<uint32_t>(n) * 0x9E37u;
    h = (h ^ static_cast<uint8_t>(name[0])) * 31u;
    h = (h ^ static_cast<uint8_t>(name[n - 1])) * 131u;
    if (n > 1) h = (h ^ static_cast<uint8_t>(name[n - 2])) * 37u;
    return (h ^ (h >> 7)) & (LISTING_INDEX_SLOTS - 1);
}

// The first token named `field`, or nullptr.
inline const ListingToken* lookup_token(const ListingLine& line, std::string_view field) {
    if (line.index == INDEX_NOT_MADE) index_listing_line(line);
    if (line.index == INDEX_MADE) {
        for (size_t slot = listing_name_slot(field);; slot = (slot + 1) & (LISTING_INDEX_SLOTS - 1)) {
            uint16_t at = line.slots[slot];
            if (at == 0) return nullptr;
            const ListingToken& token = line.tokens[at - 1u];
            if (same_name(token.field, field)) return &token;
        }
    }
    for (const ListingToken& token : line.tokens) {
        if (same_name(token.field, field)) return &token;
    }
    return nullptr;
}

// A name as two words, for comparing names in place: a name of 8 bytes or
// more as its first and its last 8 bytes (overlapping when shorter than 16),
// of 4 to 7 as its first and last 4, a shorter one byte by byte. Little
// endian, as the byte order the words are loaded in on this machine gives.
struct NameWords {
    uint64_t head = 0;
    uint64_t tail = 0;
};

constexpr uint64_t name_word(const char* p, size_t width) {
    uint64_t word = 0;
    for (size_t i = 0; i < width; ++i) word |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
    return word;
}

constexpr NameWords name_words_of(std::string_view name) {
    size_t n = name.size();
    if (n >= 8) return {name_word(name.data(), 8), name_word(name.data() + n - 8, 8)};
    if (n >= 4) return {name_word(name.data(), 4), name_word(name.data() + n - 4, 4)};
    return {name_word(name.data(), n), 0};
}

// name_words_of at run time: whole words loaded where the name allows.
inline NameWords load_name_words(const char* p, size_t n) {
    NameWords words;
    if (n >= 8) {
        std::memcpy(&words.head, p, 8);
        std::memcpy(&words.tail, p + n - 8, 8);
    } else if (n >= 4) {
        uint32_t head;
        uint32_t tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        words.head = head;
        words.tail = tail;
    } else {
        words.head = name_word(p, n);
    }
    if constexpr (std::endian::native == std::endian::big) {
        if (n >= 8) {
            words.head = __builtin_bswap64(words.head);
            words.tail = __builtin_bswap64(words.tail);
        } else if (n >= 4) {
            words.head = __builtin_bswap32(static_cast<uint32_t>(words.head));
            words.tail = __builtin_bswap32(static_cast<uint32_t>(words.tail));
        }
    }
    return words;
}

// A fixed set of field names, each found by name in one probe: the build's
// quick encodings map each token of a line to the field it gives, rather
// than ask the line for every field a layout has. Each name is kept beside
// its slot as its words, so that a probe compares words already at hand,
// and the slot comes from the words too.
constexpr size_t FIELD_SET_MAX = 64;
constexpr size_t FIELD_SET_SLOTS = 128;
struct FieldNameSet {
    std::string_view names[FIELD_SET_MAX] = {};
    uint8_t count = 0;
    uint8_t slots[FIELD_SET_SLOTS] = {};  // a name's place plus one, 0 for none
    NameWords words[FIELD_SET_MAX] = {};
};

constexpr size_t field_set_slot(const NameWords& words, size_t length) {
    uint64_t h = (words.head * 0x9E3779B97F4A7C15u) ^ (words.tail * 0xC2B2AE3D27D4EB4Fu) ^ length;
    return static_cast<size_t>(h >> 57) & (FIELD_SET_SLOTS - 1);
}

// Adds `name` at the next place (a name already there keeps its first place).
constexpr void add_field_name(FieldNameSet& set, std::string_view name) {
    uint8_t place = set.count++;
    set.names[place] = name;
    set.words[place] = name_words_of(name);
    for (size_t slot = field_set_slot(set.words[place], name.size());; slot = (slot + 1) & (FIELD_SET_SLOTS - 1)) {
        if (set.slots[slot] == 0) {
            set.slots[slot] = static_cast<uint8_t>(place + 1);
            return;
        }
        if (set.names[set.slots[slot] - 1] == name) return;
    }
}

// The place of `name` in `set`, or -1. In line: it runs for every token of
// the lines that make most of a listing.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline int field_name_place(const FieldNameSet& set, std::string_view name) {
    const size_t n = name.size();
    const NameWords words = load_name_words(name.data(), n);
    for (size_t slot = field_set_slot(words, n);; slot = (slot + 1) & (FIELD_SET_SLOTS - 1)) {
        uint8_t at = set.slots[slot];
        if (at == 0) return -1;
        const NameWords& kept = set.words[at - 1];
        if (((kept.head ^ words.head) | (kept.tail ^ words.tail)) == 0 && set.names[at - 1].size() == n &&
            (n <= 16 || same_name(set.names[at - 1], name))) {
            return at - 1;
        }
    }
}

// Maps the `field=value` tokens of `line` from `from` on (the line after its
// name) to their places in `names` without splitting the line into tokens:
// each value goes to `values` at its field's place and the place's bit to
// `given`. False when a token is none of the names, comes twice, has no '='
// or holds a quote: such a line is split and encoded field by field.
bool map_line_fields(std::string_view line, size_t from, const FieldNameSet& names, std::string_view* values,
                     uint64_t& given);

// Whether the line's name is `name` (which holds no blank): the name and
// then a blank or the line's end, compared in place.
inline bool line_named(std::string_view text, std::string_view name) {
    const size_t n = name.size();
    return text.size() >= n && (text.size() == n || text[n] == ' ') && std::memcmp(text.data(), name.data(), n) == 0;
}

// Room for the values of a line's fields by place, for map_line_fields: left
// unset, since only the places it gives are read.
template <size_t N>
struct FieldValues {
    FieldValues() {}
    union {
        std::string_view at[N];
    };
};

// The token named `field`, or nullptr; marks it used.
inline ListingToken* find_token(ListingLine& line, std::string_view field) {
    ListingToken* token = const_cast<ListingToken*>(lookup_token(line, field));
    if (token != nullptr) token->used = true;
    return token;
}

// The first token no decoder asked for, or nullptr.
const ListingToken* unused_token(const ListingLine& line);

// Reads a listing line by line with a buffer of its own, so that memory does
// not grow with the listing. With no file, the lines come from `memory`.
//
// A line is found where it lies in the buffer and not copied: the current
// line is a view of the buffer (or of `memory`), valid until the next read.
// Only a line longer than the buffer is gathered into `long_line`.
struct ListingReader {
    FILE* file = nullptr;
    std::string_view memory;
    std::string_view line;  // the current line, without its newline (and CR)
    int64_t number = 0;     // its line number, from 1
    bool too_long = false;  // the current line was longer than LISTING_LINE_MAX and was cut there
    bool read_failed = false;
    // What was read from the file: [chunk_pos, chunk_end) is not yet taken
    // into lines.
    std::vector<char> chunk;
    size_t chunk_pos = 0;
    size_t chunk_end = 0;
    bool at_end = false;
    std::string long_line;
};

// The buffer a ListingReader reads a file through.
constexpr size_t LISTING_READ_CHUNK = 1u << 18;

// Reads the next line into `reader.line`; false at the end of the file.
bool read_listing_line(ListingReader& reader);

// Output gathered into a buffer and written out whenever it grows past a
// chunk, so that a listing streams to standard output. With no file, the
// buffer keeps everything (tests).
struct ListingWriter {
    FILE* file = nullptr;
    ListingText text;    // what the dump writes, flushed in chunks
    std::string buffer;  // with no file: the whole listing, once flushed with `all`
    bool failed = false;
};

// Writes out the buffer when it holds a chunk or more (`all`: whatever it holds).
void flush_listing(ListingWriter& writer, bool all = false);

// A demo read in order through a window of its own, so that memory does not
// grow with the input. With no file, the bytes come from `memory`.
struct DemoStream;

struct DemoInput {
    FILE* file = nullptr;
    DemoStream* stream = nullptr;  // when set, the demo is read from it (a compressed demo or a dz entry), not from `file`
    const uint8_t* memory = nullptr;
    size_t memory_size = 0;
    std::vector<uint8_t> window;
    size_t pos = 0;       // first byte not yet taken
    size_t end = 0;       // end of the bytes read into the window
    int64_t offset = 0;   // input offset of window[pos]
    bool at_end = false;  // nothing more to read into the window
    bool read_failed = false;
};

// The largest count demo_available may be asked for.
constexpr size_t DEMO_INPUT_MAX_REQUEST = 1u << 17;

// Makes up to `count` bytes from the current position available and returns
// where they are; `available` says how many there are (fewer only at the
// input's end).
const uint8_t* demo_available(DemoInput& input, size_t count, size_t& available);

// Takes `count` bytes (at most those available).
void demo_advance(DemoInput& input, size_t count);

// Where the built demo goes: a file, written in chunks gathered in `bytes`,
// or with no file, `bytes` keeps the whole demo (tests).
struct DemoOutput {
    FILE* file = nullptr;
    std::vector<uint8_t> bytes;
    bool failed = false;
};
void write_demo_bytes(DemoOutput& out, const uint8_t* bytes, size_t count);

// Writes out what is gathered; false when a write failed.
bool finish_demo_output(DemoOutput& out);

// The faults of one listing's build, each said as "<listing>:<line>: <what>"
// on standard output (or, with `keep`, kept in `lines`, tests).
struct ListingFaults {
    const char* listing = "";
    int64_t count = 0;
    bool keep = false;
    std::vector<std::string> lines;
};
void listing_fault(ListingFaults& faults, int64_t line, const std::string& what);

// Appends the raw lines of `length` bytes, LISTING_RAW_PER_LINE to a line.
void append_raw_lines(std::string& out, const uint8_t* bytes, size_t length);

// The encoding of one line: its tokens, the list whose values are being
// taken, and the fault found, if any.
//
// A field of several values ("origin=1,2,3") gives them one by one to the
// consecutive layout fields of its name; finish_values checks that all were
// taken.
struct ListingFieldValues {
    std::string_view name;  // empty while no list is being taken
    std::vector<std::string_view> items;
    size_t next = 0;
};

struct ListingEncoding {
    explicit ListingEncoding(ListingLine& l) : line(l) {}
    ListingLine& line;
    std::string error;
    ListingFieldValues values;
    std::vector<std::string_view> scratch;
    std::string text;
    std::vector<uint8_t> fields;  // a message's fields, gathered before the bits that go in front of them
};

// The token named `field`, or nullptr; does not mark it used.
inline const ListingToken* peek_token(const ListingLine& line, std::string_view field) {
    return lookup_token(line, field);
}

// Ends the list being taken; false when not all its values were.
bool finish_values(ListingEncoding& e);

// The next value of the field `name`; false when it is missing or has no
// more values.
bool next_value(ListingEncoding& e, std::string_view name, std::string_view& item);

// Appends the quoted text `value` and its zero byte.
bool encode_text(ListingEncoding& e, std::string_view value, std::string_view name, std::vector<uint8_t>& out);

// Appends the next value of the field `name` as a value of `kind`.
bool encode_listing_value(ListingEncoding& e, ListingValue kind, std::string_view name, std::vector<uint8_t>& out);
