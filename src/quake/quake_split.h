// Splitting of Quake demos (.dem).
//
// A .dem file is a header text line (the CD track, ending in 0x0A) followed
// by blocks: a 4-byte little-endian message length, three 4-byte view angles,
// then the message bytes. A level's recording begins with a block whose first
// message is the server's version print, 08 02 0A "VERSION ...", followed by
// the server-info message that carries the level title and the model names,
// the first of which is "maps/<map>.bsp". Each level is copied byte for byte
// behind a fresh header line "-1".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// Size of the buffer every level is copied through.
constexpr size_t QUAKE_COPY_BUFFER_SIZE = 100000;

// Room for a map name: the level file name is the map name and ".dem".
constexpr size_t QUAKE_MAP_NAME_MAX = 251;

// Offset of the version print's code byte from the start of its block.
constexpr int64_t QUAKE_BLOCK_HEADER_SIZE = 16;

struct QuakeLevelNames {
    const uint8_t* title = nullptr;  // points into the chunk the names were read from
    size_t title_length = 0;
    char map_name[QUAKE_MAP_NAME_MAX + 1] = {};
};

// Reads the input to its end and returns the offsets of the level starts in
// increasing order, printing one "Found level at offset" line for each.
// `input_length` receives the number of bytes read.
std::vector<int64_t> scan_quake_levels(FILE* input, int64_t& input_length);

// Takes the level title and the map name from the first bytes of a level.
// Only the `length` bytes given are looked at; a text that does not end
// within them counts as missing and gives an empty title or map name.
void read_quake_level_names(const uint8_t* chunk, size_t length, QuakeLevelNames& names);

// Splits the demo open in `input` into one file per level in the current
// directory, then closes `input`. `input_path` is only used to recognise the
// input file among the names of the level files. Returns the exit status.
int split_quake_demo(FILE* input, const char* input_path);
