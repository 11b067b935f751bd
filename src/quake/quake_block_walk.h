// The walk of a Quake demo's block chain, which finds the levels of an intact
// chain whatever banner opens them, also those without id's "VERSION" print.
//
// After the header line (up to and including the first 0x0A byte) a .dem is a
// chain of blocks: a 4-byte little-endian message length, three 4-byte view
// angles, then that many message bytes. The game starts each level with a
// block holding a few no-op (code 1), print (code 8) or stuff-text (code 9)
// messages, then the server-info message (code 11): the 4-byte protocol, for
// protocol 999 a 4-byte protocol-flags field, maxclients, the game type, the
// level title and the model names, the first of which is "maps/<map>.bsp".
// id's engine prints its "VERSION" banner first, engines of later lineages
// print banners of their own, and mods print what they like; the chain finds
// their levels all the same.
//
// The walk follows the chain while the input streams past in chunks, so its
// memory does not grow with the input: a block lying across the end of a
// chunk is gathered in one buffer of the largest block's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quake/quake_split.h"

// The engines write no block longer than this; a longer length field means
// the chain is damaged.
constexpr int32_t QUAKE_MAX_BLOCK_LENGTH = 65536;

// Server-info protocols recorded by the engines in use: id's 15, the
// FitzQuake lineage's 666, and 999, whose server info carries 4 bytes of
// protocol flags after the protocol.
constexpr int32_t QUAKE_PROTOCOL_ID = 15;
constexpr int32_t QUAKE_PROTOCOL_FITZ = 666;
constexpr int32_t QUAKE_PROTOCOL_FLAGGED = 999;

// Reads the protocol of the server-info message whose code byte is at
// `info_pos` in `bytes` and finds where its level title begins: after the
// code, the protocol, the flags field of protocol 999, maxclients and the
// game type. False when the protocol does not lie within the `length` bytes.
bool locate_quake_title(const uint8_t* bytes, size_t length, size_t info_pos, int32_t& protocol,
                        size_t& title_pos);

// True when the `length` message bytes of one block open a level. On true,
// `server_info` receives the offset of the server-info message's code byte
// within `messages`.
bool recognise_level_start(const uint8_t* messages, size_t length, size_t& server_info);

enum BlockWalkPhase : int { WALK_IN_HEADER_LINE = 0, WALK_IN_CHAIN = 1, WALK_ENDED = 2 };

// A level start the signature scan found where a print lies inside the
// messages of a block the walk read, not at their beginning: part of that
// block, no level.
constexpr int64_t QUAKE_STRAY_PRINT = -2;

struct BlockWalk {
    int phase = WALK_IN_HEADER_LINE;
    // The scan's level starts, in order, which the walk judges as it passes
    // them: one inside a block's messages becomes QUAKE_STRAY_PRINT. Those
    // before `judged` are judged; none when `candidates` is nullptr.
    std::vector<int64_t>* candidates = nullptr;
    size_t judged = 0;
    int64_t block_offset = 0;  // offset of the current block's length field
    // The current block as far as it is gathered, when it lies across a
    // chunk's end; `gathered` is 0 while no block is being gathered.
    uint8_t block[QUAKE_BLOCK_HEADER_SIZE + QUAKE_MAX_BLOCK_LENGTH];
    size_t gathered = 0;
    size_t block_size = 0;  // header and messages, once the length is known
};

// Starts a walk at the beginning of an input; the candidates it judges stay
// as they were set.
void begin_block_walk(BlockWalk& walk);

// Follows the chain through the next `count` bytes of the input, which begin
// at `chunk_offset`, and appends each level start found, with the offset of
// its server info from the start. A damaged chain (a length below 0 or above
// QUAKE_MAX_BLOCK_LENGTH) ends the walk quietly; so does the input's end
// inside a block, by no more chunks coming.
void walk_block_chunk(BlockWalk& walk, const uint8_t* bytes, size_t count, int64_t chunk_offset,
                      std::vector<QuakeLevelStart>& starts);

// Where a level's block chain ends early, as the clock pass and the split
// both say it (without the line's end): a block without its whole header
// is cut short, one whose length no engine writes, or that runs past the
// level's end, is damaged.
std::string block_cut_short_note(int64_t level, int64_t offset);
std::string block_damaged_note(int64_t level, int64_t offset);
