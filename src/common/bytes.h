// Little-endian field access shared by both demo formats. Every multi-byte
// value in .dem and .dm2 files is stored low-order byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

inline uint16_t read_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t read_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t read_le64(const uint8_t* p) {
    return static_cast<uint64_t>(read_le32(p)) | (static_cast<uint64_t>(read_le32(p + 4)) << 32);
}

inline int32_t read_le32_signed(const uint8_t* p) {
    return static_cast<int32_t>(read_le32(p));
}

inline void write_le32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

// ASCII-only case folding: the demo formats compare prefixes such as "cmd",
// "maps/" or "VERSION" without regard to case, and nothing else is folded.
inline uint8_t fold_ascii(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c;
}

// True when the first `prefix_length` bytes of `text` (of which `text_length`
// are available) equal `prefix`, ASCII letters compared without case.
inline bool has_prefix_nocase(const uint8_t* text, size_t text_length, const char* prefix,
                              size_t prefix_length) {
    if (text_length < prefix_length) return false;
    for (size_t i = 0; i < prefix_length; ++i) {
        if (fold_ascii(text[i]) != fold_ascii(static_cast<uint8_t>(prefix[i]))) return false;
    }
    return true;
}

// Finds the zero byte that ends the text starting at `pos` in `bytes`; false
// when the text does not end within the first `length` bytes.
inline bool find_text_end(const uint8_t* bytes, size_t length, size_t pos, size_t& end) {
    if (pos >= length) return false;
    const void* zero = std::memchr(bytes + pos, 0, length - pos);
    if (zero == nullptr) return false;
    end = static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes);
    return true;
}

// Text taken from a demo, as it may go to the console: each byte below 0x20
// but tab and newline, and 0x7F, in caret notation ('^' and the byte plus
// 0x40: ESC is "^[", BEL "^G", 0x7F "^?"), as `cat -v` shows them, so that
// no demo can drive the terminal. Every other byte stays as it is. Where
// the text must stay on one line (a table cell), tab and newline are shown
// so too ("^I", "^J").
inline void append_printable(std::string& out, const uint8_t* text, size_t length, bool one_line = false) {
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = text[i];
        if ((c < 0x20 && ((c != '\t' && c != '\n') || one_line)) || c == 0x7F) {
            out += '^';
            out += static_cast<char>(c == 0x7F ? '?' : c + 0x40);
        } else {
            out += static_cast<char>(c);
        }
    }
}

inline std::string printable(const char* text, size_t length, bool one_line = false) {
    std::string out;
    append_printable(out, reinterpret_cast<const uint8_t*>(text), length, one_line);
    return out;
}

// The length of the valid UTF-8 sequence at `text` (of `length` bytes, at
// least 1), or 0 when none begins there: overlong forms, surrogates and
// values past U+10FFFF are no text.
inline size_t utf8_sequence_length(const unsigned char* text, size_t length) {
    unsigned char lead = text[0];
    if (lead < 0x80) return 1;
    size_t size;
    unsigned int code;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (size > length) return 0;
    for (size_t i = 1; i < size; ++i) {
        if ((text[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (text[i] & 0x3Fu);
    }
    static constexpr unsigned int smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[size] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return size;
}
