/*
 * Measures, copies, skips and writes message bytes during a rewrite, with the positions kept in
 * the shared RewriteState.
 */
#include "quake2/block_io.h"

#include <cstring>

// Without a zero byte the result is all that is left, 0 when `pos` is at or past `length`.
int32_t text_length(const uint8_t* bytes, int32_t length, int32_t pos, bool& terminated) {
    int32_t left = pos < length ? length - pos : 0;
    const void* zero = left > 0 ? std::memchr(bytes + pos, 0, static_cast<size_t>(left)) : nullptr;
    terminated = zero != nullptr;
    if (!terminated) return left;
    return static_cast<int32_t>(static_cast<const uint8_t*>(zero) - (bytes + pos));
}

int32_t copy_text(RewriteState& st) {
    bool terminated;
    int32_t length = text_length_at(st, st.read_pos, terminated);
    // The extra byte is the terminating zero, which the returned length leaves out.
    copy_bytes(st, length + 1);
    return length;
}

void drop_bytes(RewriteState& st, int32_t count) {
    int32_t n = bytes_left(st, st.read_pos);
    if (count > n) st.message_cut = 1;
    if (count < n) n = count;
    if (n <= 0) return;
    st.read_pos += n;
    // Lowered by the bytes really skipped: with 3 left, a `count` of 5 takes off 3.
    adjust_output_length(st, -n);
}

void put_u8(RewriteState& st, uint8_t value) {
    // Once the buffer is full, further bytes are dropped and `write_pos` stays put.
    if (st.write_pos >= OUTPUT_BLOCK_SIZE) return;
    st.output.bytes[st.write_pos++] = value;
}
