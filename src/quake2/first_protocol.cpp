#include "quake2/first_protocol.h"

#include <vector>

#include "common/bytes.h"
#include "common/file_system.h"
#include "quake2/listing.h"
#include "quake2/protocol.h"
#include "quake2/rewrite_state.h"

bool read_first_protocol(DemoStream& input, int32_t& protocol) {
    std::vector<uint8_t> block(MAX_BLOCK_LENGTH);
    int64_t offset = 0;
    for (int32_t blocks = 0; blocks < FIRST_PROTOCOL_BLOCKS; ++blocks) {
        uint8_t length_field[4];
        if (read_demo_stream_at(input, length_field, sizeof length_field, offset) != static_cast<int64_t>(sizeof length_field)) {
            return false;
        }
        int32_t length = read_le32_signed(length_field);
        offset += 4;
        if (length <= 0) continue;
        if (length > MAX_BLOCK_LENGTH) return false;
        if (read_demo_stream_at(input, block.data(), static_cast<size_t>(length), offset) != length) return false;
        offset += length;
        // The messages before the server data are read as the newest
        // protocol reads them: only a frame differs, and none comes first.
        // The test release's demos (protocol 25) open with their server
        // data under another code.
        if (length >= 5 && block[0] == SVC_DISCONNECT && read_le32_signed(block.data() + 1) == 25) {
            protocol = 25;
            return true;
        }
        size_t pos = 0;
        while (pos < static_cast<size_t>(length)) {
            if (block[pos] == SVC_SERVER_DATA) {
                if (static_cast<size_t>(length) - pos < 5) return false;
                protocol = read_le32_signed(block.data() + pos + 1);
                return true;
            }
            int64_t end = quake2_listing_message_end(block.data(), static_cast<size_t>(length), pos, NEWEST_PROTOCOL);
            if (end <= static_cast<int64_t>(pos)) break;
            pos = static_cast<size_t>(end);
        }
    }
    return false;
}
