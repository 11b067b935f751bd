/*
 * Turns demo values into listing text and back, and moves both kinds of data through buffers. The
 * write functions put text at a pointer and return its end; the append functions reserve the
 * longest possible room, call them and keep what was written. In the other direction a line is
 * read, split into field=value tokens or mapped straight to field places, and its values are
 * parsed into little-endian bytes. Parsers return false with a message in `error`, while the quick
 * readers just decline a form they do not read. Write failures are remembered in the writer or
 * output, so callers learn of them later.
 */
#include "common/interrupt.h"
#include "common/listing_text.h"

#include "common/demo_stream.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/bytes.h"
#include "common/float_text.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";



// The listing is written in chunks of this size.
constexpr size_t WRITE_CHUNK = 1u << 16;

// Two decimal digits at a time: "00" to "99".
constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of `value`.
int decimal_digits(uint64_t value) {
    // Each pass settles four digits: 12345 passes all four tests, becomes 1 with n at 5, and the
    // next pass returns 5.
    int n = 1;
    for (;;) {
        if (value < 10) return n;
        if (value < 100) return n + 1;
        if (value < 1000) return n + 2;
        if (value < 10000) return n + 3;
        value /= 10000;
        n += 4;
    }
}

// The digits are made from the last to the first, so their exact number must be known before any
// is written. No terminating zero is added; the returned pointer is the end of the text.
char* write_unsigned(char* out, uint64_t value) {
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    char* const end = out + decimal_digits(value);
    char* p = end;
    // 12345 has its end at out + 5: "45" goes to places 3 and 4, "23" to 1 and 2, and the 1 left
    // over falls to the single digit below.
    while (value >= 100) {
        const char* pair = DIGIT_PAIRS + 2 * (value % 100);
        value /= 100;
        p -= 2;
        p[0] = pair[0];
        p[1] = pair[1];
    }
    // Two digits are left here, 10 to 99; writing them as a pair spares a last division.
    if (value >= 10) {
        p -= 2;
        p[0] = DIGIT_PAIRS[2 * value];
        p[1] = DIGIT_PAIRS[2 * value + 1];
    } else {
        *--p = static_cast<char>('0' + value);
    }
    return end;
}

char* write_signed(char* out, int64_t value) {
    if (value < 0) {
        *out++ = '-';
        // Negating INT64_MIN directly would overflow. Adding 1 first, negating, then adding the 1
        // back as unsigned gives its magnitude, 2^63.
        return write_unsigned(out, static_cast<uint64_t>(-(value + 1)) + 1);
    }
    return write_unsigned(out, static_cast<uint64_t>(value));
}

// Takes digits of both cases and gives -1 for any other character, so callers must test the sign
// before they shift the result into a number.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The copy reads the bits without breaking the aliasing rules, as a cast of the pointer would.
uint32_t float_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A value of eighths, "-12.375": exact, since an eighth is 0.125.
char* write_eighths(char* out, int32_t value) {
    // Widened to 64 bits before the negation, so that INT32_MIN gets its magnitude too. For -99 it
    // is 99: 99 / 8 is 12 and 99 % 8 is 3, which gives "-12.375".
    uint32_t magnitude = value < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(value)) : static_cast<uint32_t>(value);
    // The sign is written apart from the whole part: -3 has a whole part of 0, which could not
    // carry it, and must read "-0.375".
    if (value < 0) *out++ = '-';
    out = write_unsigned(out, magnitude / 8);
    // The fraction of an eighth, without its trailing zeros.
    // Four bytes are copied whatever the fraction's length (the room is
    // there), then only its length is kept.
    static constexpr char FRACTIONS[8][4] = {{0, 0, 0, 0},         {'.', '1', '2', '5'}, {'.', '2', '5', 0},
                                             {'.', '3', '7', '5'}, {'.', '5', 0, 0},     {'.', '6', '2', '5'},
                                             {'.', '7', '5', 0},   {'.', '8', '7', '5'}};
    // The zero padding in FRACTIONS is not text; these lengths say how much of each entry counts.
    // Eighth 4 is ".5", two characters.
    static constexpr uint8_t FRACTION_LENGTHS[8] = {0, 4, 3, 4, 2, 4, 3, 4};
    uint32_t eighth = magnitude % 8;
    // This can write up to four bytes past the end of the text returned, so the caller's room has
    // to cover them even for a whole number.
    std::memcpy(out, FRACTIONS[eighth], 4);
    return out + FRACTION_LENGTHS[eighth];
}

// Parses eighths as write_eighths writes them.
bool parse_eighths(std::string_view text, int64_t min, int64_t max, int64_t& value, std::string& error) {
    // The forms write_eighths writes, read at once.
    int64_t quick;
    // A quick value outside the range is not refused here: it goes on to the full reading below,
    // which words the error.
    if (read_short_eighths(text, quick) && quick >= min && quick <= max) {
        value = quick;
        return true;
    }
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t whole = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        // A number this large stops the loop on a digit, so the test for the end of the text fails
        // and it is refused before the multiplication could overflow.
        if (whole > INT64_C(1) << 40) break;
        whole = whole * 10 + (text[i] - '0');
    }
    int64_t thousandths = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        int places = 0;
        // Three decimals are enough for an eighth. They are gathered as thousandths so that no
        // floating point rounding comes in.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && places < 3; ++i, ++places) {
            thousandths = thousandths * 10 + (text[i] - '0');
        }
        // Fewer places are scaled up: "12.5" reads 5 after one place, which becomes 500
        // thousandths.
        for (; places < 3; ++places) thousandths *= 10;
        // Further digits must be zeros.
        while (i < text.size() && text[i] == '0') ++i;
    }
    // At least one digit is needed before the point, so ".5" is refused, and nothing may follow
    // the number.
    if (digits == 0 || i != text.size()) {
        error = joined("'", text, "' is no number of eighths");
        return false;
    }
    // An eighth is 125 thousandths: 0.375 leaves no remainder, while 0.3 leaves 50 and is refused
    // rather than rounded.
    if (thousandths % 125 != 0) {
        error = joined("'", text, "' is not a whole number of eighths");
        return false;
    }
    // "12.375" gives 12 * 8 + 375 / 125 = 99. The sign is applied after the sum so that it covers
    // the fraction as well.
    int64_t eighths = whole * 8 + thousandths / 125;
    if (negative) eighths = -eighths;
    if (eighths < min || eighths > max) {
        error = joined("'", text, "' is out of range");
        return false;
    }
    value = eighths;
    return true;
}

// The append functions give a float LISTING_VALUE_MAX bytes of room, so its longest shortest form
// has to fit there.
static_assert(SHORTEST_FLOAT_TEXT_MAX <= static_cast<int>(LISTING_VALUE_MAX));

// Three forms, which parse_listing_float reads back: a NaN as '#' and its bits, a whole number as
// an integer, and any other value in the shortest form.
char* write_listing_float(char* out, float value) {
    // Only a NaN differs from itself. Its bits are written as eight hex digits because a decimal
    // form would lose its sign and payload.
    if (value != value) {
        uint32_t bits = float_bits(value);
        *out++ = '#';
        for (int shift = 28; shift >= 0; shift -= 4) *out++ = HEX_DIGITS[(bits >> shift) & 0xF];
        return out;
    }
    // Whole numbers, the most common values (angles of 0, times of whole
    // seconds), as integers; any other value in the shortest form that
    // reads back to the same float.
    if (value == static_cast<float>(static_cast<int32_t>(value > 1e9f || value < -1e9f ? 0 : value)) &&
        !(value == 0 && std::signbit(value))) {
        // The cast cannot overflow: a value beyond 1e9 either way was compared with 0 in the test
        // above and did not pass it.
        return write_signed(out, static_cast<int32_t>(value));
    }
    // Fractions, values beyond 1e9, infinities and negative zero arrive here. Written as an
    // integer, a negative zero would lose its sign.
    return write_shortest_float(out, value);
}

// The escape of each byte in a quoted text: 0 for none, else the letter
// after the backslash ('x' for \xHH).
constexpr std::array<char, 256> make_escapes() {
    std::array<char, 256> t{};
    // This general rule must come before the assignments below, which replace the 'x' of newline,
    // tab and carriage return with their short escapes.
    for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = (c < 0x20 || c >= 0x7F) ? 'x' : 0;
    t['\\'] = '\\';
    t['"'] = '"';
    t['\n'] = 'n';
    t['\t'] = 't';
    t['\r'] = 'r';
    return t;
}
constexpr std::array<char, 256> ESCAPES = make_escapes();

// Room: 4 bytes a byte of text and the quotes.
char* write_quoted(char* out, const uint8_t* text, size_t length) {
    *out++ = '"';
    // The length rules, not a zero byte: a zero inside the text is written as \x00 and the loop
    // goes on.
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = text[i];
        char escape = ESCAPES[c];
        if (escape == 0) {
            *out++ = static_cast<char>(c);
        } else if (escape != 'x') {
            out[0] = '\\';
            out[1] = escape;
            out += 2;
        } else {
            // Two digits are written even for a small value: byte 0x07 becomes \x07. parse_quoted
            // counts on exactly two.
            out[0] = '\\';
            out[1] = 'x';
            out[2] = HEX_DIGITS[c >> 4];
            out[3] = HEX_DIGITS[c & 0xF];
            out += 4;
        }
    }
    *out++ = '"';
    return out;
}

// High digit first, so 0x1F becomes "1f". Exactly 2 * length characters are written, with no
// terminator.
char* write_hex(char* out, const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = HEX_DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = HEX_DIGITS[bytes[i] & 0xF];
    }
    return out + 2 * length;
}

// Room for the raw lines of `length` bytes.
size_t raw_lines_room(size_t length) {
    // A line takes "raw " and its newline, 5 bytes, besides two digits a byte. The 1 added to the
    // quotient covers a last line that is not full; when the length divides evenly it is spare
    // room.
    return (length / LISTING_RAW_PER_LINE + 1) * (2 * LISTING_RAW_PER_LINE + 5);
}

// Each line holds LISTING_RAW_PER_LINE bytes except a shorter last one. An empty input writes no
// line at all.
char* write_raw_lines(char* out, const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; i += LISTING_RAW_PER_LINE) {
        size_t n = length - i < LISTING_RAW_PER_LINE ? length - i : LISTING_RAW_PER_LINE;
        std::memcpy(out, "raw ", 4);
        out = write_hex(out + 4, bytes + i, n);
        *out++ = '\n';
    }
    return out;
}

}  // namespace

// `size` is the text in use and store.size() the room. Doubling keeps many small appends from
// copying the text each time, while a request larger than that gets just what it needs. The resize
// can move the storage, so a pointer taken into it before is no longer good.
void ListingText::grow(size_t n) {
    size_t want = store.size() * 2;
    if (want < size + n) want = size + n;
    if (want < (1u << 16)) want = 1u << 16;
    store.resize(want);
}

// Reads a value stored little-endian at `p` and returns the end of its text. `out` needs room for
// the longest form; the callers here give LISTING_VALUE_MAX. parse_listing_value is the way back.
char* write_listing_value(char* out, ListingValue kind, const uint8_t* p) {
    switch (kind) {
        case LV_U8: return write_unsigned(out, p[0]);
        case LV_S8: return write_signed(out, static_cast<int8_t>(p[0]));
        case LV_U16: return write_unsigned(out, read_le16(p));
        case LV_S16: return write_signed(out, static_cast<int16_t>(read_le16(p)));
        // A signed 16-bit count of eighths: the stored value -99 is written "-12.375".
        case LV_FIX8: return write_eighths(out, static_cast<int16_t>(read_le16(p)));
        case LV_S24: {
            uint32_t v = p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
            // Extends the sign of 24 bits by hand: with bit 23 set, 2^24 is taken off, so 0xFFFFFF
            // becomes -1 and 0x800000 becomes -8388608.
            return write_signed(out, (v & 0x800000u) ? static_cast<int64_t>(v) - 0x1000000 : static_cast<int64_t>(v));
        }
        case LV_S32: return write_signed(out, read_le32_signed(p));
        // Unlike the other integers this kind is written in hex, as a bit mask.
        case LV_U32: {
            uint32_t v = read_le32(p);
            *out++ = '0';
            *out++ = 'x';
            bool started = false;
            for (int shift = 28; shift >= 0; shift -= 4) {
                uint32_t digit = (v >> shift) & 0xF;
                // Leading zeros are skipped, later ones kept: 0x00000120 is written "0x120". The
                // last digit is written in any case, so that 0 reads "0x0".
                if (digit != 0 || started || shift == 0) {
                    *out++ = HEX_DIGITS[digit];
                    started = true;
                }
            }
            return out;
        }
        case LV_F32: {
            float value;
            uint32_t bits = read_le32(p);
            std::memcpy(&value, &bits, sizeof value);
            return write_listing_float(out, value);
        }
    }
    return out;
}

// The appends to a ListingText share this pattern: ask for the longest room first, write into it,
// then advance to the end the writer returned. Nothing may append to the same text between the two
// steps.
void append_listing_value(ListingText& out, ListingValue kind, const uint8_t* p) {
    out.advance(write_listing_value(out.room(LISTING_VALUE_MAX), kind, p));
}

void append_listing_float(ListingText& out, float value) {
    out.advance(write_listing_float(out.room(LISTING_VALUE_MAX), value));
}

void append_quoted(ListingText& out, const uint8_t* text, size_t length) {
    // The worst case is a text where each byte becomes a four-character \xHH, plus the two quotes.
    out.advance(write_quoted(out.room(4 * length + 2), text, length));
}

void append_hex(ListingText& out, const uint8_t* bytes, size_t length) {
    out.advance(write_hex(out.room(2 * length), bytes, length));
}

void append_raw_lines(ListingText& out, const uint8_t* bytes, size_t length) {
    out.advance(write_raw_lines(out.room(raw_lines_room(length)), bytes, length));
}

void append_decimal(ListingText& out, int64_t value) {
    out.advance(write_signed(out.room(LISTING_VALUE_MAX), value));
}

// The std::string forms write to a buffer on the stack first, since the length is only known from
// the pointer returned.
void append_listing_float(std::string& out, float value) {
    char text[LISTING_VALUE_MAX];
    out.append(text, static_cast<size_t>(write_listing_float(text, value) - text));
}

void append_listing_value(std::string& out, ListingValue kind, const uint8_t* p) {
    char text[LISTING_VALUE_MAX];
    out.append(text, static_cast<size_t>(write_listing_value(text, kind, p) - text));
}

void append_quoted(std::string& out, const uint8_t* text, size_t length) {
    size_t at = out.size();
    // Grown to the worst case before out.data() is taken, because the resize may move the string;
    // the second resize cuts it back to what was written.
    out.resize(at + 4 * length + 2);
    out.resize(static_cast<size_t>(write_quoted(out.data() + at, text, length) - out.data()));
}

void append_hex(std::string& out, const uint8_t* bytes, size_t length) {
    size_t at = out.size();
    // Hex has a known length, so no cut is needed after the write.
    out.resize(at + 2 * length);
    write_hex(out.data() + at, bytes, length);
}

// Reads "0x" and one to eight hex digits, the form LV_U32 is written in. Any other form is
// declined, not refused: no error is set and `bits` stays as it was.
QuickValue read_quick_mask(std::string_view text, uint32_t& bits) {
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || text[1] != 'x') return QUICK_OTHER_FORM;
    uint32_t mask = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        int digit = hex_value(text[i]);
        if (digit < 0) return QUICK_OTHER_FORM;
        // Eight digits at four bits each fill the 32 bits exactly, which is why the length is
        // limited to 10 characters.
        mask = mask << 4 | static_cast<uint32_t>(digit);
    }
    bits = mask;
    return QUICK_VALUE;
}

// Reads a decimal or a 0x number with an optional sign, both limits included. `value` is only
// written on success.
bool parse_listing_integer(std::string_view text, int64_t min, int64_t max, int64_t& value, std::string& error) {
    // Most values are short decimals: read at once.
    int64_t quick;
    // A quick value outside the limits still goes through the full reading below, which words the
    // error.
    if (read_short_decimal(text, quick) && quick >= min && quick <= max) {
        value = quick;
        return true;
    }
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    uint64_t magnitude = 0;
    size_t digits = 0;
    // More than two characters must be left, so at least one follows the prefix. A bare "0x" is
    // read as decimal instead, stops at the 'x' and is refused.
    bool hex = text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
    if (hex) i += 2;
    for (; i < text.size(); ++i, ++digits) {
        int digit = hex ? hex_value(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        // Stopping above 2^40 keeps the multiplication far from overflow. A further digit is then
        // left unread, so such a number is refused as "no number" and not as out of range.
        if (digit < 0 || magnitude > (UINT64_C(1) << 40)) break;
        magnitude = magnitude * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    }
    if (digits == 0 || i != text.size()) {
        error = joined("'", text, "' is no number");
        return false;
    }
    // At most about 2^44 gets this far, so neither the cast nor the negation can overflow.
    int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (v < min || v > max) {
        error = joined("'", text, "' is out of range (", std::to_string(min), " to ", std::to_string(max), ")");
        return false;
    }
    value = v;
    return true;
}

// Tries the forms write_listing_float writes, the commonest first. `value` is set only on success,
// `error` only on failure.
bool parse_listing_float(std::string_view text, float& value, std::string& error) {
    // Whole numbers, the most common values, as write_listing_float writes
    // them: exact in a float below 2^24 (a negative zero is left to strtof).
    int64_t whole;
    // At most eight characters and a magnitude below 2^24: each such integer has an exact float,
    // so the cast does not round.
    if (text.size() <= 8 && read_short_decimal(text, whole) && whole > -(1 << 24) && whole < (1 << 24) &&
        !(whole == 0 && text[0] == '-')) {
        value = static_cast<float>(whole);
        return true;
    }
    // '#' and eight hex digits give the bits of the float as they are, which brings a NaN back
    // unchanged.
    if (text.size() == 9 && text[0] == '#') {
        uint32_t bits = 0;
        for (size_t i = 1; i < 9; ++i) {
            int digit = hex_value(text[i]);
            // After a bad digit the text goes on to the character test below, where the '#' has it
            // refused.
            if (digit < 0) break;
            bits = bits << 4 | static_cast<uint32_t>(digit);
            if (i == 8) {
                std::memcpy(&value, &bits, sizeof value);
                return true;
            }
        }
    }
    // strtof would take hex and other forms this format never writes.
    bool plain = !text.empty() && text.size() < 64;
    // The letters let through are those of an exponent and of "inf". "nan" is refused for its 'a',
    // and a NaN has to come in its '#' form.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || c == 'i' ||
              c == 'n' || c == 'f')) {
            plain = false;
        }
    }
    if (plain) {
        // strtof needs a terminating zero, which a string_view does not promise. The limit of 63
        // characters leaves a place for it.
        char buffer[64];
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        char* end = nullptr;
        float v = std::strtof(buffer, &end);
        // Tiny values come back as they are; only a number too large for a
        // float is refused (an infinity is written "inf").
        bool overflow = (v > FLT_MAX || v < -FLT_MAX) && text.find('i') == std::string_view::npos;
        // strtof stops at the first character it cannot use, so the whole text must be taken:
        // "1.5e" ends before the 'e' and is refused.
        if (end == buffer + text.size() && !overflow) {
            value = v;
            return true;
        }
        // The whole text was a number but too large, such as "1e39", so the message names the
        // range instead of the form.
        if (end == buffer + text.size()) {
            error = joined("'", text, "' is out of a float's range");
            return false;
        }
    }
    error = joined("'", text, "' is no number");
    return false;
}

// The way back from write_listing_value: checks the text against the range of the kind and stores
// the value little-endian in one to four bytes at `out`. On failure `out` is left as it was.
bool parse_listing_value(ListingValue kind, std::string_view text, uint8_t* out, std::string& error) {
    int64_t v = 0;
    switch (kind) {
        case LV_U8:
            if (!parse_listing_integer(text, 0, 255, v, error)) return false;
            out[0] = static_cast<uint8_t>(v);
            return true;
        case LV_S8:
            if (!parse_listing_integer(text, -128, 127, v, error)) return false;
            // The cast keeps the two's complement byte: -1 is stored as 0xFF.
            out[0] = static_cast<uint8_t>(v);
            return true;
        case LV_U16:
        case LV_S16:
        case LV_FIX8:
            // Eighths are range checked as counts, not as the number written, so the largest is
            // 32767 / 8, "4095.875".
            if (kind == LV_FIX8 ? !parse_eighths(text, INT16_MIN, INT16_MAX, v, error)
                                : !parse_listing_integer(text, kind == LV_U16 ? 0 : INT16_MIN,
                                                         kind == LV_U16 ? UINT16_MAX : INT16_MAX, v, error)) {
                return false;
            }
            // Low byte first: "-12.375" is -99, or 0xFF9D, and is stored as 9D FF.
            out[0] = static_cast<uint8_t>(v);
            out[1] = static_cast<uint8_t>(v >> 8);
            return true;
        case LV_S24:
            if (!parse_listing_integer(text, -0x800000, 0x7FFFFF, v, error)) return false;
            // The low three bytes of the 64-bit value, the lowest first: -2 is stored as FE FF FF.
            for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
            return true;
        case LV_S32:
        case LV_U32:
            // A mask is written in hex but read in decimal as well, since parse_listing_integer
            // takes both.
            if (!parse_listing_integer(text, kind == LV_U32 ? 0 : INT32_MIN, kind == LV_U32 ? UINT32_MAX : INT32_MAX,
                                       v, error)) {
                return false;
            }
            write_le32(out, static_cast<uint32_t>(v));
            return true;
        case LV_F32: {
            float f;
            if (!parse_listing_float(text, f, error)) return false;
            uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            write_le32(out, bits);
            return true;
        }
    }
    return false;
}

// Appends the decoded bytes to `out`, keeping what it held. An empty text is accepted and adds
// nothing.
bool parse_hex(std::string_view text, std::vector<uint8_t>& out, std::string& error) {
    if (text.size() % 2 != 0) {
        error = "hex of an odd number of digits";
        return false;
    }
    // By byte: its hex digit's value, or 0xFF for none.
    static constexpr std::array<uint8_t, 256> DIGITS = [] {
        std::array<uint8_t, 256> t{};
        // The -1 of hex_value becomes 0xFF in a byte, a value no real digit has.
        for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(hex_value(static_cast<char>(c)));
        return t;
    }();
    size_t at = out.size();
    // The size is settled before the loop, so the pointer taken after it stays good while the
    // bytes are stored.
    out.resize(at + text.size() / 2);
    uint8_t* to = out.data() + at;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t high = DIGITS[static_cast<uint8_t>(text[i])];
        uint8_t low = DIGITS[static_cast<uint8_t>(text[i + 1])];
        if ((high | low) == 0xFF || high > 15 || low > 15) {
            // Only the pairs before the bad one are kept: with a bad digit in the third pair, two
            // bytes have been added to `out`.
            out.resize(at + i / 2);
            error = joined("bad hex digit in '", std::string(text.substr(i, 2)), "'");
            return false;
        }
        to[i / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// Splits at the commas outside quotes. The items are views into `text`, quotes and escapes left
// in, so `text` must outlive them. An empty text has no items, but "1,,2" has three with an empty
// one in the middle.
void split_listing_list(std::string_view text, std::vector<std::string_view>& items) {
    items.clear();
    if (text.empty()) return;
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The escaped character is skipped, so that \" inside a text does not end it and expose
        // the commas after it.
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            items.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // What follows the last comma is an item too, even when it is empty: "1," gives "1" and "".
    items.push_back(text.substr(start));
}

// Undoes write_quoted and appends the text to `out`, which the caller clears if it must start
// empty. After a failure `out` may hold the part decoded so far.
bool parse_quoted(std::string_view text, std::string& out, std::string& error) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        error = "a text must be quoted";
        return false;
    }
    // Runs over the inside only; the first and last characters are known to be the quotes.
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            error = "a quote inside a text must be \\\"";
            return false;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // With a backslash as the last inner character, the next one is the closing quote and
        // cannot serve as an escaped character.
        if (i + 2 >= text.size()) {
            error = "a text ends in a lone \\";
            return false;
        }
        char e = text[++i];
        switch (e) {
            case '\\': out.push_back('\\'); break;
            case '"': out.push_back('"'); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'x': {
                // Both digits must lie before the closing quote. In "\x41" with its quotes, six
                // characters, they stand at 3 and 4 and give 0x41, an 'A'.
                int high = i + 1 < text.size() - 1 ? hex_value(text[i + 1]) : -1;
                int low = i + 2 < text.size() - 1 ? hex_value(text[i + 2]) : -1;
                if (high < 0 || low < 0) {
                    error = "bad escape \\x: two hex digits must follow";
                    return false;
                }
                out.push_back(static_cast<char>(high << 4 | low));
                // Passes the two digits; the loop itself then passes on to the next character.
                i += 2;
                break;
            }
            default:
                // A character that cannot be printed is shown as '?' in the message.
                error = joined("bad escape \\", (e >= 0x20 && e < 0x7F ? std::string(1, e) : "?"));
                return false;
        }
    }
    return true;
}

namespace {

// The first byte from `p` on that is `a` or `b`, or `end`: eight bytes at a
// time while eight are left (a byte equal to one of them is found as a zero
// byte of the word xor'ed with it).
const char* find_either(const char* p, const char* end, char a, char b) {
    constexpr uint64_t ONES = 0x0101010101010101ull;
    constexpr uint64_t HIGHS = 0x8080808080808080ull;
    // The multiplication repeats the byte in all eight places of the word.
    const uint64_t as = ONES * static_cast<uint8_t>(a);
    const uint64_t bs = ONES * static_cast<uint8_t>(b);
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        uint64_t x = word ^ as;
        uint64_t y = word ^ bs;
        // The subtraction borrows through a zero byte and sets its high bit. A borrow can mark a
        // wrong byte only above a true zero byte, so the lowest mark is exact, and that is the
        // only one used.
        uint64_t found = (((x - ONES) & ~x) | ((y - ONES) & ~y)) & HIGHS;
        // The lowest bit belongs to the first byte in memory, as the machine is little-endian. A
        // mark at bit 23 shifts down to 2, the third byte.
        if (found != 0) return p + (__builtin_ctzll(found) >> 3);
        p += 8;
    }
    while (p < end && *p != a && *p != b) ++p;
    return p;
}

}  // namespace

// The first token of a name is the one found, as a scan finds it.
void index_listing_line(const ListingLine& line) {
    size_t count = line.tokens.size();
    // Only a line whose token count lies between the two limits gets an index. INDEX_NONE records
    // that the question was settled, unlike INDEX_NOT_MADE, which split_listing_line leaves.
    line.index = count > LISTING_SCANNED_TOKENS && count <= LISTING_INDEXED_TOKENS ? INDEX_MADE : INDEX_NONE;
    if (line.index == INDEX_NONE) return;
    // A slot of 0 means empty, which is why a token's place is stored plus 1.
    std::memset(line.slots, 0, sizeof line.slots);
    for (size_t i = 0; i < line.tokens.size(); ++i) {
        std::string_view field = line.tokens[i].field;
        // Names that fall on a taken slot move to the next, wrapping round by the mask, which
        // needs LISTING_INDEX_SLOTS to be a power of two. The walk ends at an empty slot or the
        // same name, so the table must have a slot for each distinct name.
        for (size_t slot = listing_name_slot(field);; slot = (slot + 1) & (LISTING_INDEX_SLOTS - 1)) {
            uint16_t at = line.slots[slot];
            if (at == 0) {
                line.slots[slot] = static_cast<uint16_t>(i + 1);
                break;
            }
            // A repeated name keeps the slot of its first token; the later one is not entered.
            if (same_name(line.tokens[at - 1u].field, field)) break;
        }
    }
}

// Splits a line into its name and field=value tokens, with values kept as written, quotes
// included. The views point into `text`, which must outlive `line`. A blank or empty line succeeds
// with an empty name and no tokens. After an error the tokens before the bad one remain.
bool split_listing_line(std::string_view text, ListingLine& line, std::string& error) {
    line.tokens.clear();
    // The tokens are about to change, so an index made for the line before no longer fits.
    line.index = INDEX_NOT_MADE;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end && *p == ' ') ++p;
    const char* name = p;
    while (p < end && *p != ' ') ++p;
    line.name = std::string_view(name, static_cast<size_t>(p - name));
    for (;;) {
        while (p < end && *p == ' ') ++p;
        if (p >= end) return true;
        const char* field = p;
        p = find_either(p, end, '=', ' ');
        // A blank or the end of the line came before an '=', so this word has no value.
        if (p >= end || *p != '=') {
            error.assign(1, '\'');
            error.append(field, static_cast<size_t>(p - field));
            error.append("' is no field=value");
            return false;
        }
        ListingToken token;
        token.field = std::string_view(field, static_cast<size_t>(p - field));
        // The value begins after the '=' and may be empty: "a= b=1" gives `a` an empty value.
        const char* value = ++p;
        // Most values hold no quote: they end at the next blank.
        p = find_either(p, end, ' ', '"');
        if (p < end && *p == '"') {
            bool quoted = false;
            // Starts at the first quote found, so that this quote opens the text. A blank ends the
            // value only outside quotes.
            for (; p < end && (quoted || *p != ' '); ++p) {
                if (quoted && *p == '\\') {
                    // The character after a backslash is passed over. If there is none, the loop
                    // ends with the text still open, which is reported below.
                    if (++p >= end) break;
                } else if (*p == '"') {
                    quoted = !quoted;
                }
            }
            if (quoted) {
                error = joined("the text of ", token.field, " is not closed by a quote");
                return false;
            }
        }
        token.value = std::string_view(value, static_cast<size_t>(p - value));
        line.tokens.push_back(token);
    }
}

namespace {

// What ends a field's name (an '=', or a blank or quote: no token for the
// quick encodings) and what ends a value (a blank, or a quote).
enum : uint8_t { ENDS_NAME = 1, ENDS_VALUE = 2 };
constexpr std::array<uint8_t, 256> make_token_ends() {
    std::array<uint8_t, 256> t{};
    t['='] = ENDS_NAME;
    t[' '] = ENDS_NAME | ENDS_VALUE;
    // A quote ends both a name and a value so that the loops stop on it and the line can be
    // declined.
    t['"'] = ENDS_NAME | ENDS_VALUE;
    return t;
}
constexpr std::array<uint8_t, 256> TOKEN_ENDS = make_token_ends();

}  // namespace

namespace {

// map_line_fields a byte at a time, for a line too long for the masks.
bool map_long_line_fields(std::string_view text, const FieldNameSet& names, std::string_view* values,
                          uint64_t& given) {
    given = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;) {
        while (p < end && *p == ' ') ++p;
        if (p == end) return true;
        const char* field = p;
        while (p < end && !(TOKEN_ENDS[static_cast<uint8_t>(*p)] & ENDS_NAME)) ++p;
        // The name ran into a blank, a quote or the end of the line before any '='.
        if (p == end || *p != '=') return false;
        std::string_view name(field, static_cast<size_t>(p - field));
        const char* value = ++p;
        while (p < end && !(TOKEN_ENDS[static_cast<uint8_t>(*p)] & ENDS_VALUE)) ++p;
        if (p < end && *p == '"') return false;
        int place = field_name_place(names, name);
        // An unknown name or a second use of one declines the line. `given` has a bit for each
        // place, so a set of names can hold at most 64.
        if (place < 0 || (given >> place & 1)) return false;
        given |= uint64_t{1} << place;
        values[place] = std::string_view(value, static_cast<size_t>(p - value));
    }
}

// The lines the quick encodings read are short: their token ends are found
// for the whole line at once, sixteen bytes at a time, as bit masks of up
// to this many words (a bit a byte).
constexpr size_t MASK_WORDS = 8;

// Sets bit i of `blanks` where text[i] is a blank and of `equals` where it
// is '=', for the line's `n` bytes, and bit n of both (the line's end ends
// its last token); true when a quote lies at `from` or after. Every load
// lies within the line: its last sixteen bytes are read from its end back,
// and the bits of the bytes read before are shifted out.
bool mark_token_ends(const char* text, size_t n, size_t from, uint64_t* blanks, uint64_t* equals) {
    // One word more than n / 64, so that bit n has a place even when n is a multiple of 64: a line
    // of 64 bytes takes two words.
    const size_t words = n / 64 + 1;
    uint64_t quoted = 0;
#if defined(__SSE2__)
    // The last load reaches back from the end of the line, so a line under sixteen bytes would be
    // read before its start; the plain loop takes those.
    if (n >= 16) {
        const __m128i equal_sign = _mm_set1_epi8('=');
        const __m128i blank = _mm_set1_epi8(' ');
        const __m128i quote = _mm_set1_epi8('"');
        for (size_t w = 0; w < words; ++w) {
            uint64_t blank_bits = 0;
            uint64_t equal_bits = 0;
            uint64_t quote_bits = 0;
            for (size_t k = 0; k < 4; ++k) {
                size_t at = 64 * w + 16 * k;
                // No bytes are left for this word; for n = 64 the second word stays zero until the
                // end bit is set.
                if (at >= n) break;
                // For n = 20 and at = 16 four bytes are left: the load starts at byte 4, and
                // shifting its mask down by 12 leaves just bytes 16 to 19.
                size_t shift = n - at >= 16 ? 0 : 16 - (n - at);
                __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at - shift));
                blank_bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, blank))) >> shift) << (16 * k);
                equal_bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, equal_sign))) >> shift) << (16 * k);
                quote_bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote))) >> shift) << (16 * k);
            }
            blanks[w] = blank_bits;
            equals[w] = equal_bits;
            // Only the quotes from `from` on count.
            quoted |= w < from / 64 ? 0 : w > from / 64 ? quote_bits : quote_bits & (~uint64_t{0} << (from % 64));
        }
    } else
#endif
    {
        for (size_t w = 0; w < words; ++w) blanks[w] = equals[w] = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t bit = uint64_t{1} << (i % 64);
            if (text[i] == ' ') blanks[i / 64] |= bit;
            if (text[i] == '=') equals[i / 64] |= bit;
            // Here a single flag is enough, since only whether a quote exists is returned.
            if (text[i] == '"' && i >= from) quoted = 1;
        }
    }
    // The end marks let next_mark stop without a bounds check, and let a last token end with no
    // blank after it.
    blanks[n / 64] |= uint64_t{1} << (n % 64);
    equals[n / 64] |= uint64_t{1} << (n % 64);
    return quoted != 0;
}

// The first set bit from `from` on, which there is (bit n, the line's end,
// is set in both masks).
inline size_t next_mark(const uint64_t* marks, size_t from) {
    size_t w = from / 64;
    // Hides the marks before `from` in its own word; later words are taken whole.
    uint64_t bits = marks[w] & (~uint64_t{0} << (from % 64));
    while (bits == 0) bits = marks[++w];
    return w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
}

}  // namespace

// Maps the fields from `from` on to their places in `names` in one pass, with no token list.
// `values` is only written for fields whose bit is set in `given`, so that bit must be tested
// first. False comes without an error text, and may leave some fields already set.
bool map_line_fields(std::string_view line, size_t from, const FieldNameSet& names, std::string_view* values,
                     uint64_t& given) {
    const size_t n = line.size();
    // The masks have 512 bits and one is needed for the line's end, so 511 bytes is the longest
    // line they can serve.
    if (n >= 64 * MASK_WORDS) return map_long_line_fields(line.substr(from), names, values, given);
    given = 0;
    const char* const s = line.data();
    uint64_t blanks[MASK_WORDS];
    uint64_t equals[MASK_WORDS];
    // A quote is in a text, which the quick encodings do not read.
    if (mark_token_ends(s, n, from, blanks, equals)) return false;
    size_t p = from;
    for (;;) {
        while (p < n && s[p] == ' ') ++p;
        if (p == n) return true;
        // A token runs to the next blank; its name to its first '='.
        const size_t end = next_mark(blanks, p);
        const size_t equal_sign = next_mark(equals, p);
        // The token has no '='. When neither mark follows, both searches give n, so equality
        // counts as none too.
        if (equal_sign >= end) return false;
        int place = field_name_place(names, std::string_view(s + p, equal_sign - p));
        if (place < 0 || (given >> place & 1)) return false;
        given |= uint64_t{1} << place;
        // Only the first '=' splits the token: "a=b=c" gives `a` the value "b=c".
        values[place] = std::string_view(s + equal_sign + 1, end - equal_sign - 1);
        p = end;
    }
}

const ListingToken* unused_token(const ListingLine& line) {
    for (const ListingToken& token : line.tokens) {
        if (!token.used) return &token;
    }
    return nullptr;
}

namespace {

// Makes the `length` bytes at `from` the current line, cut at
// LISTING_LINE_MAX: a view of them, or with `gather` (a line that began in
// an earlier fill of the buffer, or is longer than it) added to `long_line`.
void take_line(ListingReader& reader, const char* from, size_t length, bool gather) {
    // The common case copies nothing: the line stays a view into the buffer or the memory.
    if (!gather && length <= LISTING_LINE_MAX) {
        reader.line = std::string_view(from, length);
        return;
    }
    // long_line is cut at LISTING_LINE_MAX with each addition, so this cannot go below zero.
    size_t room = LISTING_LINE_MAX - reader.long_line.size();
    if (length > room) {
        // The rest of the line is dropped, but the reader still moves past it, so the next line
        // starts in the right place.
        reader.too_long = true;
        length = room;
    }
    reader.long_line.append(from, length);
    // Set again after each addition, because the append may have moved the string.
    reader.line = reader.long_line;
}

// Reads more of the file behind what is left of the buffer, moved to its
// front; a buffer that is all one line so far gathers it into `long_line`.
void refill_listing_chunk(ListingReader& reader, bool& gathered) {
    char* const chunk = reader.chunk.data();
    size_t left = reader.chunk_end - reader.chunk_pos;
    // The buffer is full and holds no newline, so moving its bytes would make no room. They go to
    // long_line and the whole buffer is free again.
    if (left == reader.chunk.size()) {
        take_line(reader, chunk, left, true);
        gathered = true;
        left = 0;
    } else if (reader.chunk_pos != 0) {
        std::memmove(chunk, chunk + reader.chunk_pos, left);
    }
    reader.chunk_pos = 0;
    reader.chunk_end = left;
    size_t want = reader.chunk.size() - left;
    size_t got = read_input_stream(chunk + left, want, reader.file);
    // A short read is taken as the end of the file, by a failure or not; ferror tells the two
    // apart.
    if (got < want) {
        reader.at_end = true;
        if (std::ferror(reader.file)) reader.read_failed = true;
    }
    reader.chunk_end += got;
}

}  // namespace

// Gives the next line without its line end, from the memory when there is no file. The view in
// reader.line lasts until the next call, which may reuse the buffers. After a read failure the
// bytes already read still come out as a last line, so the caller must look at read_failed at the
// end.
bool read_listing_line(ListingReader& reader) {
    reader.too_long = false;
    if (reader.file == nullptr) {
        if (reader.memory.empty()) return false;
        const char* from = reader.memory.data();
        const void* newline = std::memchr(from, '\n', reader.memory.size());
        size_t take = newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - from)
                                         : reader.memory.size();
        reader.long_line.clear();
        take_line(reader, from, take, false);
        // The newline goes with its line, so a text ending in one yields no empty line after it.
        reader.memory.remove_prefix(newline != nullptr ? take + 1 : take);
    } else {
        if (reader.chunk.size() != LISTING_READ_CHUNK) reader.chunk.resize(LISTING_READ_CHUNK);
        reader.long_line.clear();
        bool gathered = false;
        for (;;) {
            const char* from = reader.chunk.data() + reader.chunk_pos;
            size_t available = reader.chunk_end - reader.chunk_pos;
            const void* newline = available != 0 ? std::memchr(from, '\n', available) : nullptr;
            if (newline != nullptr) {
                size_t take = static_cast<size_t>(static_cast<const char*>(newline) - from);
                take_line(reader, from, take, gathered);
                reader.chunk_pos += take + 1;
                break;
            }
            if (reader.at_end) {
                // The last line, with no newline after it.
                if (available == 0 && !gathered) return false;
                // `available` may be 0 here when the line was gathered in full; the call then only
                // makes long_line the current line.
                take_line(reader, from, available, gathered);
                reader.chunk_pos = reader.chunk_end;
                break;
            }
            // The unfinished line is now at the front of the buffer, and the next round looks for
            // its newline from there.
            refill_listing_chunk(reader, gathered);
        }
    }
    // Lines ending in "\r\n" lose both characters; only one carriage return is removed.
    if (!reader.line.empty() && reader.line.back() == '\r') reader.line.remove_suffix(1);
    ++reader.number;
    return true;
}

// With a file, text is written once WRITE_CHUNK bytes have gathered, or at once with `all`.
// Without a file it stays in `text` until a call with `all` moves it to `buffer`, so the last call
// must pass `all` in both cases.
void flush_listing(ListingWriter& writer, bool all) {
    ListingText& text = writer.text;
    if (writer.file == nullptr) {
        if (all) {
            writer.buffer.append(text.view());
            text.clear();
        }
        return;
    }
    if (text.size == 0 || (!all && text.size < WRITE_CHUNK)) return;
    // After a failure nothing more is written, but the text is still cleared so that it does not
    // pile up.
    if (!writer.failed && std::fwrite(text.store.data(), 1, text.size, writer.file) != text.size) writer.failed = true;
    text.clear();
}

// Gives a view of up to `count` bytes at the current position without moving past them;
// demo_advance does that. From a file or stream, fewer than asked means the input ended or `count`
// exceeded DEMO_INPUT_MAX_REQUEST. The pointer is good only until the next call, which may move
// the window.
const uint8_t* demo_available(DemoInput& input, size_t count, size_t& available) {
    if (input.file == nullptr && input.stream == nullptr) {
        // With no input at all the pointer returned still is not null.
        static const uint8_t nothing[1] = {0};
        if (input.memory == nullptr) {
            available = 0;
            return nothing;
        }
        size_t left = input.memory_size - input.pos;
        available = count < left ? count : left;
        return input.memory + input.pos;
    }
    // Twice the largest request, so that after a refill several requests can be served before
    // bytes have to be moved again.
    if (input.window.size() != 2 * DEMO_INPUT_MAX_REQUEST) input.window.resize(2 * DEMO_INPUT_MAX_REQUEST);
    if (count > DEMO_INPUT_MAX_REQUEST) count = DEMO_INPUT_MAX_REQUEST;
    if (input.end - input.pos < count && !input.at_end) {
        // Move what is left to the front and fill the window behind it.
        size_t left = input.end - input.pos;
        std::memmove(input.window.data(), input.window.data() + input.pos, left);
        input.pos = 0;
        input.end = left;
        // A read may return less than asked, so only a read of nothing counts as the end.
        while (input.end < input.window.size() && !input.at_end) {
            uint8_t* into = input.window.data() + input.end;
            size_t room = input.window.size() - input.end;
            size_t got = input.stream != nullptr ? read_demo_stream(*input.stream, into, room)
                                                 : read_input_stream(into, room, input.file);
            input.end += got;
            if (got == 0) {
                input.at_end = true;
                bool failed = input.stream != nullptr ? demo_stream_failed(*input.stream) : std::ferror(input.file) != 0;
                if (failed) input.read_failed = true;
            }
        }
    }
    size_t left = input.end - input.pos;
    available = count < left ? count : left;
    return input.window.data() + input.pos;
}

// `count` must not exceed what demo_available returned, since nothing is checked here. `pos` goes
// back to 0 on a refill, while `offset` keeps counting from the start of the input.
void demo_advance(DemoInput& input, size_t count) {
    input.pos += count;
    input.offset += static_cast<int64_t>(count);
}

bool finish_demo_output(DemoOutput& out) {
    // Without a file the bytes stay in out.bytes, which is then the result itself.
    if (out.file != nullptr && !out.bytes.empty()) {
        if (!out.failed && std::fwrite(out.bytes.data(), 1, out.bytes.size(), out.file) != out.bytes.size()) {
            out.failed = true;
        }
        out.bytes.clear();
    }
    return !out.failed;
}

// Returns nothing: a failed write shows only in out.failed and in the result of
// finish_demo_output, which must also be called last to write what is still held.
void write_demo_bytes(DemoOutput& out, const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    out.bytes.insert(out.bytes.end(), bytes, bytes + count);
    if (out.file != nullptr && out.bytes.size() >= WRITE_CHUNK) finish_demo_output(out);
}

void listing_fault(ListingFaults& faults, int64_t line, const std::string& what) {
    // Counted whether the line is kept or printed, so the count serves for both.
    ++faults.count;
    std::string text = joined(faults.listing, ":", std::to_string(line), ": ");
    // The fault may quote the listing: it is shown so that no control
    // byte reaches the terminal.
    append_printable(text, reinterpret_cast<const uint8_t*>(what.data()), what.size(), true);
    if (faults.keep) {
        faults.lines.push_back(text);
    } else {
        std::printf("%s\n", text.c_str());
    }
}

void append_raw_lines(std::string& out, const uint8_t* bytes, size_t length) {
    size_t at = out.size();
    out.resize(at + raw_lines_room(length));
    out.resize(static_cast<size_t>(write_raw_lines(out.data() + at, bytes, length) - out.data()));
}

bool finish_values(ListingEncoding& e) {
    // Values left over are an error: a field with three items of which two were taken reports that
    // it "takes 2 values, not 3". An empty name means that no field is open.
    if (!e.values.name.empty() && e.values.next != e.values.items.size()) {
        e.error = joined(e.values.name, " takes ", std::to_string(e.values.next), " value",
                         (e.values.next == 1 ? "" : "s"), ", not ", std::to_string(e.values.items.size()));
        return false;
    }
    // Leaves no field open, so that the next call to next_value looks its field up afresh.
    e.values.name = {};
    e.values.items.clear();
    e.values.next = 0;
    return true;
}

bool next_value(ListingEncoding& e, std::string_view name, std::string_view& item) {
    // Calls with the same name walk through one list: for "1,2,3" three calls give 1, 2 and 3, and
    // a fourth fails. A new name closes the list before it, so the last field of a line needs a
    // finish_values of its own.
    if (!same_name(e.values.name, name)) {
        if (!finish_values(e)) return false;
        ListingToken* token = find_token(e.line, name);
        if (token == nullptr) {
            e.error = joined("missing field ", name);
            return false;
        }
        // Only a view of the name is kept, so its characters must last until the field is
        // finished.
        e.values.name = name;
        bool list = false;
        for (char c : token->value) list = list || c == ',';
        if (!list) {
            // An empty value becomes one empty item here, where split_listing_list would give
            // none, so the parser gets to refuse it.
            e.values.items.assign(1, token->value);  // one value: nothing to split
        } else {
            split_listing_list(token->value, e.values.items);
        }
        e.values.next = 0;
    }
    if (e.values.next >= e.values.items.size()) {
        e.error = joined(name, " takes more than ", std::to_string(e.values.items.size()), " value",
                         (e.values.items.size() == 1 ? "" : "s"));
        return false;
    }
    item = e.values.items[e.values.next++];
    return true;
}

bool encode_text(ListingEncoding& e, std::string_view value, std::string_view name, std::vector<uint8_t>& out) {
    // parse_quoted adds to its output, so the text of the field before has to go first.
    e.text.clear();
    if (!parse_quoted(value, e.text, e.error)) {
        e.error = joined(name, ": ", e.error);
        return false;
    }
    // The encoded text ends at its first zero byte, so a \x00 in the listing would cut it short
    // and leave the rest to be read as something else.
    if (e.text.find('\0') != std::string::npos) {
        e.error = joined(name, ": a text cannot hold a zero byte");
        return false;
    }
    out.insert(out.end(), e.text.begin(), e.text.end());
    out.push_back(0);
    return true;
}

bool encode_listing_value(ListingEncoding& e, ListingValue kind, std::string_view name, std::vector<uint8_t>& out) {
    std::string_view item;
    if (!next_value(e, name, item)) return false;
    // The widest kinds take four bytes. The value is parsed here first, so that `out` gains
    // nothing when the parse fails.
    uint8_t value[4];
    if (!parse_listing_value(kind, item, value, e.error)) {
        e.error = joined(name, ": ", e.error);
        return false;
    }
    // Only the bytes this kind uses are added, such as three for LV_S24; the rest of `value` is
    // not set.
    out.insert(out.end(), value, value + listing_value_width(kind));
    return true;
}
