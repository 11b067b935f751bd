// Checks the block structure of a written .dm2 file.
//
// A Quake 2 demo is a plain chain of blocks: a 4-byte little-endian signed
// length, then exactly that many message bytes. A player reads the length and
// then the bytes, so one wrong length field puts every later block out of
// step. A clean file is a chain of blocks of lengths 0 and above that ends
// exactly at the end of the file; the end-of-demo marker, a length of -1 with
// nothing after it, may close the chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct Dm2ChainCheck {
    bool clean = true;
    size_t blocks = 0;          // blocks with a length of 0 or more
    size_t empty_blocks = 0;    // blocks of length 0, which end a demo when played
    size_t longest = 0;         // the longest block's message bytes
    bool end_marker = false;    // the chain ends with the -1 marker
    std::string problem;        // what is wrong, and at which offset, when not clean
};

// `max_message_bytes` is the largest length a block may have; pass the
// rewriter's block size to check that it never writes a block a player would
// refuse.
inline Dm2ChainCheck check_dm2_block_chain(const uint8_t* bytes, size_t size,
                                           size_t max_message_bytes = SIZE_MAX) {
    Dm2ChainCheck check;
    auto fail = [&check](size_t offset, const char* what, long long value) {
        char line[128];
        std::snprintf(line, sizeof line, "offset %zu: %s (%lld)", offset, what, value);
        check.clean = false;
        check.problem = line;
        return check;
    };
    size_t pos = 0;
    while (pos < size) {
        if (size - pos < 4) return fail(pos, "length field cut short, bytes left", static_cast<long long>(size - pos));
        uint32_t raw = static_cast<uint32_t>(bytes[pos]) | (static_cast<uint32_t>(bytes[pos + 1]) << 8) |
                       (static_cast<uint32_t>(bytes[pos + 2]) << 16) | (static_cast<uint32_t>(bytes[pos + 3]) << 24);
        int32_t length = static_cast<int32_t>(raw);
        if (length == -1) {
            if (size - pos != 4) return fail(pos, "bytes after the end marker", static_cast<long long>(size - pos - 4));
            check.end_marker = true;
            return check;
        }
        if (length < 0) return fail(pos, "negative length", length);
        size_t message_bytes = static_cast<size_t>(length);
        if (message_bytes > max_message_bytes) return fail(pos, "block longer than allowed", length);
        if (message_bytes > size - pos - 4) return fail(pos, "length runs past the end of the file", length);
        pos += 4 + message_bytes;
        ++check.blocks;
        if (message_bytes == 0) ++check.empty_blocks;
        if (message_bytes > check.longest) check.longest = message_bytes;
    }
    return check;
}
