#include "quake/quake_block_walk.h"

#include <cstring>

#include "common/bytes.h"
#include "common/console.h"

namespace {

// The message codes a level's first block is made of.
constexpr uint8_t CODE_NOP = 1;
constexpr uint8_t CODE_PRINT = 8;
constexpr uint8_t CODE_STUFF_TEXT = 9;
constexpr uint8_t CODE_SERVER_INFO = 11;

constexpr size_t LENGTH_FIELD_SIZE = 4;
constexpr size_t PROTOCOL_SIZE = 4;
constexpr size_t PROTOCOL_FLAGS_SIZE = 4;

bool is_level_protocol(int32_t protocol) {
    return protocol == QUAKE_PROTOCOL_ID || protocol == QUAKE_PROTOCOL_FITZ ||
           protocol == QUAKE_PROTOCOL_FLAGGED;
}

// A length field the engines could have written.
bool is_block_length(int32_t length) {
    return length >= 0 && length <= QUAKE_MAX_BLOCK_LENGTH;
}

// The codes a level's first block can begin with. Nearly every block of a
// recording begins otherwise (with the time message), and is passed over
// on this one test.
bool may_open_level(uint8_t code) {
    return code == CODE_NOP || code == CODE_PRINT || code == CODE_STUFF_TEXT || code == CODE_SERVER_INFO;
}

void note_block(BlockWalk& walk, const uint8_t* block, size_t block_size,
                std::vector<QuakeLevelStart>& starts) {
    size_t server_info;
    size_t header = static_cast<size_t>(QUAKE_BLOCK_HEADER_SIZE);
    if (block_size > header && may_open_level(block[header]) &&
        recognise_level_start(block + header, block_size - header, server_info)) {
        starts.push_back({walk.block_offset, static_cast<int64_t>(header + server_info)});
    }
    if (walk.candidates != nullptr) {
        // A candidate is judged by where its print lies, one block header
        // after the level start it gives. A print that opens this block's
        // messages starts a level here; one anywhere else in the block is
        // part of it. Prints before the block lie before the chain (in the
        // header line); those after it are left to the next block, or, when
        // the chain breaks there, stand as levels of the scan's.
        std::vector<int64_t>& candidates = *walk.candidates;
        int64_t end = walk.block_offset + static_cast<int64_t>(block_size);
        for (; walk.judged < candidates.size() && candidates[walk.judged] + QUAKE_BLOCK_HEADER_SIZE < end;
             ++walk.judged) {
            int64_t candidate = candidates[walk.judged];
            if (candidate + QUAKE_BLOCK_HEADER_SIZE >= walk.block_offset && candidate != walk.block_offset) {
                candidates[walk.judged] = QUAKE_STRAY_PRINT;
            }
        }
    }
    walk.block_offset += static_cast<int64_t>(block_size);
}

}  // namespace

bool locate_quake_title(const uint8_t* bytes, size_t length, size_t info_pos, int32_t& protocol,
                        size_t& title_pos) {
    if (info_pos >= length || length - info_pos < 1 + PROTOCOL_SIZE) return false;
    protocol = read_le32_signed(bytes + info_pos + 1);
    size_t flags = protocol == QUAKE_PROTOCOL_FLAGGED ? PROTOCOL_FLAGS_SIZE : 0;
    title_pos = info_pos + 1 + PROTOCOL_SIZE + flags + 2;
    return true;
}

bool recognise_level_start(const uint8_t* messages, size_t length, size_t& server_info) {
    size_t pos = 0;
    while (pos < length && messages[pos] != CODE_SERVER_INFO) {
        uint8_t code = messages[pos];
        if (code == CODE_NOP) {
            ++pos;
        } else if (code == CODE_PRINT || code == CODE_STUFF_TEXT) {
            size_t end;
            if (!find_text_end(messages, length, pos + 1, end)) return false;
            pos = end + 1;
        } else {
            return false;
        }
    }
    int32_t protocol;
    size_t title_pos;
    if (!locate_quake_title(messages, length, pos, protocol, title_pos)) return false;
    if (!is_level_protocol(protocol)) return false;

    size_t title_end;
    size_t model_end;
    if (!find_text_end(messages, length, title_pos, title_end)) return false;
    if (!find_text_end(messages, length, title_end + 1, model_end)) return false;
    const uint8_t* model = messages + title_end + 1;
    if (!has_prefix_nocase(model, model_end - (title_end + 1), "maps/", QUAKE_MAP_PREFIX_LENGTH)) {
        return false;
    }
    server_info = pos;
    return true;
}

void begin_block_walk(BlockWalk& walk) {
    walk.phase = WALK_IN_HEADER_LINE;
    walk.block_offset = 0;
    walk.gathered = 0;
    walk.block_size = 0;
    walk.judged = 0;
}

void walk_block_chunk(BlockWalk& walk, const uint8_t* bytes, size_t count, int64_t chunk_offset,
                      std::vector<QuakeLevelStart>& starts) {
    size_t i = 0;
    if (walk.phase == WALK_IN_HEADER_LINE) {
        const void* newline = std::memchr(bytes, '\n', count);
        if (newline == nullptr) return;
        i = static_cast<size_t>(static_cast<const uint8_t*>(newline) - bytes) + 1;
        walk.phase = WALK_IN_CHAIN;
        walk.block_offset = chunk_offset + static_cast<int64_t>(i);
    }
    const size_t header = static_cast<size_t>(QUAKE_BLOCK_HEADER_SIZE);
    while (walk.phase == WALK_IN_CHAIN && i < count) {
        size_t left = count - i;
        if (walk.gathered == 0 && left >= LENGTH_FIELD_SIZE) {
            // Most blocks lie whole within the chunk and are looked at in place.
            int32_t length = read_le32_signed(bytes + i);
            if (!is_block_length(length)) {
                walk.phase = WALK_ENDED;
                return;
            }
            size_t block_size = header + static_cast<size_t>(length);
            if (block_size <= left) {
                note_block(walk, bytes + i, block_size, starts);
                i += block_size;
                continue;
            }
        }

        // The block runs past the chunk: gather it, first its length field,
        // then the rest, until it is whole.
        size_t want = walk.gathered < LENGTH_FIELD_SIZE ? LENGTH_FIELD_SIZE : walk.block_size;
        size_t take = want - walk.gathered < left ? want - walk.gathered : left;
        std::memcpy(walk.block + walk.gathered, bytes + i, take);
        walk.gathered += take;
        i += take;
        if (walk.gathered < want) return;
        if (want == LENGTH_FIELD_SIZE) {
            int32_t length = read_le32_signed(walk.block);
            if (!is_block_length(length)) {
                walk.phase = WALK_ENDED;
                return;
            }
            walk.block_size = header + static_cast<size_t>(length);
            continue;
        }
        note_block(walk, walk.block, walk.block_size, starts);
        walk.gathered = 0;
    }
}

std::string block_cut_short_note(int64_t level, int64_t offset) {
    return formatted("Level %lld: its last block at offset %lld is cut short; its clock ends before it.",
                     static_cast<long long>(level), static_cast<long long>(offset));
}

std::string block_damaged_note(int64_t level, int64_t offset) {
    return formatted("Level %lld: the block at offset %lld is damaged; its clock ends before it.",
                     static_cast<long long>(level), static_cast<long long>(offset));
}
