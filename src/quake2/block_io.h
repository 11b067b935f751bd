// The one reading and copying layer of the Quake 2 rewriter. Every message
// handler moves through the InputBlock and the OutputBlock with these, and
// none of them reaches past the block's `block_length` bytes or past the
// OutputBlock: a message that runs past the end of its block is copied as
// far as the block goes, and read and write positions still advance together,
// so the length-field rule holds without any handler checking for it.
#pragma once

#include <cstdint>
#include <cstring>

#include "quake2/rewrite_state.h"

// The readers take a block as its bytes and `length`, so that the helpers
// measuring ahead (lookahead.h) read blocks as the rewrite does; the
// rewrite's own forms below read the InputBlock.

// The byte at `pos` of a block of `length` bytes, or 0 past its end.
inline uint8_t byte_at(const uint8_t* bytes, int32_t length, int32_t pos) {
    return pos >= 0 && pos < length ? bytes[pos] : 0;
}

// A little-endian value of `width` bytes at `pos`; bytes past the end of the
// block read as 0.
inline uint32_t le_at(const uint8_t* bytes, int32_t length, int32_t pos, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) value |= static_cast<uint32_t>(byte_at(bytes, length, pos + i)) << (8 * i);
    return value;
}

// Length of the text at `pos` without its zero byte, up to the end of the
// block when no zero ends it there; `terminated` tells whether one did.
int32_t text_length(const uint8_t* bytes, int32_t length, int32_t pos, bool& terminated);

// The position after the text at `pos` and its zero byte.
inline int32_t after_text(const uint8_t* bytes, int32_t length, int32_t pos) {
    bool terminated;
    return pos + text_length(bytes, length, pos, terminated) + 1;
}

// Input bytes from `pos` to the end of the block.
inline int32_t bytes_left(const RewriteState& st, int32_t pos) {
    return pos < st.block_length ? st.block_length - pos : 0;
}

inline uint8_t peek_u8(const RewriteState& st, int32_t pos) {
    return byte_at(st.input.bytes, st.block_length, pos);
}

inline uint32_t peek_le(const RewriteState& st, int32_t pos, int width) {
    return le_at(st.input.bytes, st.block_length, pos, width);
}

// Copies up to `count` bytes from `read_pos` to `write_pos` and advances
// both; returns how many bytes there were to copy. Asking for more than the
// block holds marks the message as cut. Every message handler copies
// through here, so it is inline.
inline int32_t copy_bytes(RewriteState& st, int32_t count) {
    int32_t n = bytes_left(st, st.read_pos);
    if (count > n) st.message_cut = 1;
    if (count < n) n = count;
    if (n > OUTPUT_BLOCK_SIZE - st.write_pos) n = OUTPUT_BLOCK_SIZE - st.write_pos;
    if (n <= 0) return 0;
    std::memcpy(st.output.bytes + st.write_pos, st.input.bytes + st.read_pos, static_cast<size_t>(n));
    st.read_pos += n;
    st.write_pos += n;
    return n;
}

// text_length in the InputBlock.
inline int32_t text_length_at(const RewriteState& st, int32_t pos, bool& terminated) {
    return text_length(st.input.bytes, st.block_length, pos, terminated);
}

// Copies the text at `read_pos` and its zero byte; returns the text length.
int32_t copy_text(RewriteState& st);

// Skips up to `count` input bytes without writing them, lowering the length
// field by the bytes skipped.
void drop_bytes(RewriteState& st, int32_t count);

// Writes one byte at `write_pos` that no input byte stands for.
void put_u8(RewriteState& st, uint8_t value);
