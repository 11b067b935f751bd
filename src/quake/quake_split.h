// Splitting of Quake demos (.dem).
//
// A .dem file is a header text line (the CD track, ending in 0x0A) followed
// by blocks: a 4-byte little-endian message length, three 4-byte view angles,
// then the message bytes. A level's recording begins with a block that holds
// the server-info message, which carries the level title and the model names,
// the first of which is "maps/<map>.bsp". In demos of id's engine that block
// begins with the server's version print, 08 02 0A "VERSION ...". Levels are
// found two ways in one pass over the input: a scan of every byte for that
// signature, which also finds levels in a damaged block chain, and a walk of
// the block chain (quake_block_walk.h), which finds the levels of the engines
// and mods that print another banner or none. Each level is copied byte for
// byte behind a fresh header line "-1", in the same pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/demo_stream.h"
#include "common/file_system.h"
#include "common/name_set.h"
#include "common/level_report.h"
#include "common/split_settings.h"

// A level's first bytes, from which its title and map name are taken, are
// kept in a buffer of this size.
constexpr size_t QUAKE_COPY_BUFFER_SIZE = 100000;

// The input is read in chunks of this size, in one pass that finds the
// levels and copies them.
constexpr size_t QUAKE_READ_CHUNK_SIZE = 512 * 1024;

// Room for a map name: the level file name is the map name and ".dem".
constexpr size_t QUAKE_MAP_NAME_MAX = 251;

// Offset of the version print's code byte from the start of its block.
constexpr int64_t QUAKE_BLOCK_HEADER_SIZE = 16;

// The first five characters of the first model name, "maps/", are never part
// of the map name.
constexpr size_t QUAKE_MAP_PREFIX_LENGTH = 5;

// A level start that only the signature scan found has its server info right
// after the version print's text.
constexpr int64_t QUAKE_INFO_AFTER_PRINT = -1;

struct QuakeLevelStart {
    int64_t offset = 0;       // the length field of the level's first block
    int64_t server_info = 0;  // offset of the server-info code byte from `offset`,
                              // or QUAKE_INFO_AFTER_PRINT
};

struct QuakeLevelNames {
    const uint8_t* title = nullptr;  // points into the chunk the names were read from
    size_t title_length = 0;
    char map_name[QUAKE_MAP_NAME_MAX + 1] = {};
    int32_t protocol = 0;  // of the server info, 0 when it was not found
};

// Reads the input to its end, scanning for the signature and walking the
// block chain at once, and returns the level starts in increasing order of
// offset. A level found both ways counts once, as the walk found it; so does
// a version print that is not its block's first message, which the scan
// alone would take for a start 16 bytes before the print. Prints one "Found
// level at offset" line for each start. `input_length` receives the number
// of bytes read.
std::vector<QuakeLevelStart> find_quake_levels(DemoStream& input, int64_t& input_length);

// Takes the level title and the map name from the first bytes of a level,
// from the server info at `server_info` (or QUAKE_INFO_AFTER_PRINT). Only the
// `length` bytes given are looked at; a text that does not end within them
// counts as missing and gives an empty title or map name.
void read_quake_level_names(const uint8_t* chunk, size_t length, int64_t server_info,
                            QuakeLevelNames& names);

// The names a run has given to Quake level files, over all its inputs, and
// for each plain name the number the search for its next free name starts
// at.
// A demo can hold tens of thousands of levels on one map; without the
// record each of them would try every number used before it, each against
// every name written before.
//
// The identities of the files written also answer to a name that reaches one
// of them under another spelling: where names ignore case, as on Windows,
// "dm3.dem" is the "DM3.dem" written before it. An identity counts only for
// a name that equals one written in all but case: a parallel run may replace
// a file written here, and its number then comes back for another file. The
// run's inputs are never replaced either, whichever of them is being split.
//
// A demo of a million levels writes a million names: each is held once, by
// its form with ASCII letters in lower case, in a compact set, its value a
// fingerprint of the identity of the file written under it and whether the
// name was written just so. A fingerprint that matches another file's only
// takes a name that was free: the level gets the next number.
struct QuakeWrittenNames {
    NameSet by_folded;
    std::unordered_set<std::string> with_capitals;  // the names written that hold upper-case letters
    std::unordered_map<std::string, int> next_number;  // by the plain name a map cleans to
    std::set<FileIdentity> inputs;
};

// Adds the input file `identity` names to those no level file may replace.
void protect_quake_input(QuakeWrittenNames& written, const FileIdentity& identity);

// Splits the demo open in `input` into one file per level in the output
// folder of `settings`. `input_path` is the input's name, which no level file
// replaces. Reads the input once: each level is written as the input streams
// past, and what the writing prints comes after the level table, as if the
// levels were written after the scan. Leaves `input` open. Returns the exit
// status: EXIT_STATUS_CANNOT_OPEN when reading failed part way,
// EXIT_STATUS_INTERRUPTED when a stop was asked for; the levels completed
// before either are kept.
//
// With a `report`, each level found is added to it (with the file written,
// when one was), and once the input is read its levels' clocks are read from
// their blocks (see add_quake_clocks). With `info_only` no file at all is
// written, and the levels are only reported.
int split_quake_demo(DemoStream& input, const char* input_path, const SplitSettings& settings,
                     QuakeWrittenNames& written, InputReport* report = nullptr, bool info_only = false);

// A level the split found, as it is held until its clocks are read: where
// it lies and the file it went to (empty when none), a few bytes beside the
// name.
struct QuakeLevelSpan {
    int64_t offset = 0;
    int64_t size = 0;
    int64_t server_info = 0;  // as QuakeLevelStart has it
    std::string file;
    int64_t file_size = -1;  // the bytes of that file as written
};

// The levels found, in order, while they wait for their clocks: past a few
// thousand they go to a temporary file of the C library's own, so that
// memory stays flat however many levels a demo holds.
struct QuakeLevelSpans {
    std::vector<QuakeLevelSpan> held;  // the last ones, not yet spilled
    FILE* spill = nullptr;
    size_t spilled = 0;    // levels in the spill file
    size_t read = 0;       // levels taken back so far
    size_t held_read = 0;  // of them, from `held`
};
void add_level_span(QuakeLevelSpans& spans, QuakeLevelSpan span);
// Takes back the next levels, at most `count`, in order; false when none is left.
bool take_level_spans(QuakeLevelSpans& spans, std::vector<QuakeLevelSpan>& batch, size_t count);
void release_level_spans(QuakeLevelSpans& spans);

// Reports the levels of `spans` (read from `input`, which must be seekable)
// to `report`, in order: each level's names are read from its first bytes,
// and its blocks are walked with the message walk for its clocks: the first
// and last server time, and the time of its first intermission or finale.
// A block that cannot be walked ends the level's walk with a note. Levels
// are walked a batch at a time and handed on batch by batch. A stop ends
// the report at the next block: the levels not yet walked are left out.
//
// With `cut` (a span of --from and --to), the clocks are those of the span
// as the cut keeps it; a level with no frame in it is marked span_missed,
// and with `info_only` said in a line.
void report_quake_levels(DemoStream& input, QuakeLevelSpans& spans, InputReport& report,
                         const SplitSettings* cut = nullptr, bool info_only = false);

// A level's report from where it lies and its names.
void fill_quake_level_info(LevelInfo& info, const QuakeLevelSpan& span, const QuakeLevelNames& names);
