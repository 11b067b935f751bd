// Quake 2 demo blocks, the rewriter's state record, and level files.
//
// A .dm2 file is a plain chain of blocks with no file header: a signed 32-bit
// little-endian length, then that many bytes of server messages. The game's
// demo player stops at a length of -1 and refuses a length above 1400, its
// largest message.
//
// The rewriter copies each block's messages from the InputBlock into the
// OutputBlock, whose first four bytes are the block's length field. The
// length-field rule: while a block is walked, the field equals the message
// bytes written so far plus the input bytes not yet walked; every rule that
// writes more or fewer bytes than it reads moves the field by the difference.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "common/bytes.h"
#include "common/demo_stream.h"
#include "common/file_system.h"
#include "common/level_files.h"
#include "common/level_report.h"
#include "common/split_settings.h"
#include "common/write_behind.h"
#include "quake2/level_clock.h"

// The game's own limit for one message, and so for one block it plays.
constexpr int32_t GAME_MAX_MESSAGE = 1400;

// Largest block we walk. Demos recorded by a client stay within 1400 bytes,
// a server-recorded demo begins with a block of up to 32 KiB; anything
// beyond this is damage.
constexpr int32_t MAX_BLOCK_LENGTH = 65536;

// Room for what the rules may add to a block: two stat 13 additions (one
// before and one after the first server data of a block) and the timer.
constexpr int32_t BLOCK_ADDITIONS_ROOM = 64;

constexpr int32_t LENGTH_FIELD_SIZE = 4;
constexpr int32_t OUTPUT_BLOCK_SIZE = LENGTH_FIELD_SIZE + MAX_BLOCK_LENGTH + BLOCK_ADDITIONS_ROOM;

// The map name keeps 51 characters and its zero; longer names are cut.
constexpr int32_t MAP_NAME_SIZE = 52;

// A level whose demo never named its map still gets a file.
constexpr const char* UNNAMED_LEVEL_MAP = "unnamed.bsp";

struct Lookahead;
struct EntityListEnd;

// What the helpers measured ahead of the rewrite (lookahead.h), handed down
// by the block loop so that the layers below it never call up: the input's
// next batch, and the measure of an entity list. Null while no helpers run.
struct MeasuredAhead {
    void* context = nullptr;
    // The next batch of input bytes, once measured; false when the helpers
    // have no more and the input goes on from `resume_offset`.
    bool (*take_batch)(void* context, uint8_t*& bytes, size_t& size, int64_t& resume_offset) = nullptr;
    // The measure of the list whose code byte is at `offset`, in a block of
    // `block_length` bytes; false when the helpers have none for it.
    bool (*recall_list)(void* context, int64_t offset, int32_t block_length, EntityListEnd& list) = nullptr;
};

// For each plain level file name, the number its next level's name search
// starts at.
using LevelNumbers = std::unordered_map<std::string, int>;

// The block being walked. Its bytes are walked where they were read, in the
// input chunk or a lookahead batch, when they lie there whole; otherwise
// they are gathered into `storage`. The rules change a few of them in place.
struct InputBlock {
    uint8_t* bytes = storage;
    uint8_t storage[MAX_BLOCK_LENGTH];
};

// The block being rewritten, its length field first. It is built in place in
// the output chunk, where it goes if it is written, while a level file is
// open; in `storage` otherwise.
struct OutputBlock {
    uint8_t* bytes = storage;
    uint8_t storage[OUTPUT_BLOCK_SIZE];
};

// Blocks are a few hundred bytes each: the input is read in chunks of
// STREAM_CHUNK_SIZE bytes and demo.tmp is written in chunks of
// OUTPUT_CHUNK_SIZE, not a call per block. Both streams are unbuffered, so
// that each chunk goes straight to the system. Output chunks are written
// behind (see write_behind.h) from a ring of OUTPUT_CHUNKS: the rewrite
// fills one while the ones before it wait for the writer, so that neither
// thread waits for the other at every chunk. A chunk is handed over once it
// holds OUTPUT_CHUNK_SIZE bytes; the room after that lets an OutputBlock of
// any size be built in place at its end.
constexpr size_t STREAM_CHUNK_SIZE = 128 * 1024;
constexpr size_t OUTPUT_CHUNK_SIZE = 64 * 1024;
constexpr int OUTPUT_CHUNKS = 3;

struct StreamChunks {
    uint8_t input[STREAM_CHUNK_SIZE];
    uint8_t* input_bytes = input;  // the bytes being read: `input`, or a batch of the lookahead
    size_t input_start = 0;  // next unread byte of `input_bytes`
    size_t input_end = 0;    // end of the bytes in `input_bytes`
    uint8_t output[OUTPUT_CHUNKS][OUTPUT_CHUNK_SIZE + OUTPUT_BLOCK_SIZE];
    int output_filled = 0;   // the output chunk being filled
    size_t output_used = 0;  // bytes of that chunk not yet handed over
    // The writer's number of each chunk's last piece (queue_behind): the
    // chunk may be filled again once that piece is written.
    uint64_t last_piece[OUTPUT_CHUNKS] = {};
};

// The level timer layout: code 4, then "xr -60 yb -10 string2 \"H:MM:SS\" ".
constexpr int32_t TIMER_TEXT_SIZE = 20;
constexpr int32_t TIMER_LAYOUT_SIZE = 100;

// What the rules follow through one level: its frames, pauses and timer.
// A level start resets it as a whole, so that no field added later can be
// forgotten there.
struct LevelRules {
    int32_t frames = 0;             // frames of the level, paused ones not counted: the timer's clock
    bool paused = false;            // a pause is on: its frames are cut
    int32_t pause_frames = 0;       // frames since the pause began
    int32_t timer_hold_frames = 0;  // frames since the timer was last held back
    bool timer_visible = false;
    bool over = false;              // the closing scores are shown
    bool stat_patch = true;         // stat 13 is still to be added to a player info
};

// The current level file, reset as a whole when the next one opens.
struct LevelFileState {
    int32_t blocks_written = 0;  // blocks written to the level's temporary file
    int64_t bytes_written = 0;   // their bytes, length fields included
    // Where the block that holds the level's server data begins in the
    // file; -1 before it is written. The blocks an input holds before its
    // first server data lie before it.
    int64_t server_data_at = -1;
    bool write_failed = false;   // a write of this level failed
};

struct RewriteState {
    const SplitSettings* options = nullptr;
    const char* input_path = "";  // named in the line about a failed read
    char output_prefix[LEVEL_PATH_SIZE] = {};  // the output folder, as format_output_prefix gives it

    int32_t block_length = 0;      // length of the current input block, as read
    int64_t file_offset = 0;       // input offset of the InputBlock's first byte
    int32_t read_pos = 0;          // InputBlock index of the current message's code byte
    int32_t write_pos = LENGTH_FIELD_SIZE;  // next free OutputBlock byte
    TempFile temp;                 // the current level's temporary file
    FILE* output_file = nullptr;   // its stream; nullptr while no level file is open
    int32_t first_level = 1;       // no server data has been seen yet
    int64_t level_number = 0;      // the level file being written, counted from 1 (--levels)
    int64_t levels_seen = 0;       // server data seen: the input's levels
    char map_name[MAP_NAME_SIZE] = {};
    char output_name[LEVEL_PATH_SIZE] = {};  // the level file's path
    int32_t protocol = 26;

    // Stalls: long runs of blocks of the same length.
    int32_t prev_block_length = 0;
    int32_t same_length_run = 0;
    int32_t stalled = 0;
    int32_t stall_ended = 0;
    int32_t stall_frame = 0;
    int32_t last_server_frame = 0;

    LevelRules level;

    // The block being walked.
    int32_t frame_seen = 0;            // a frame came after the block's last server data
    int32_t server_data_in_block = 0;  // the block opens a level: it is written whatever the stall and pause rules say
    int32_t block_dumped = 0;          // the block's hex dump was printed: later faults in it print their line only
    int32_t frame_pos = 0;
    int32_t entities_end = 0;

    // Text buffers of the level timer. A timer layout that would push its
    // block past the game's limit goes into a block of its own, held here.
    char timer_text[TIMER_TEXT_SIZE] = {};
    uint8_t timer_layout[TIMER_LAYOUT_SIZE] = {};
    int32_t timer_block_length = 0;

    // Bookkeeping of the run.
    LevelFileState level_file;
    int32_t rewrite_stopped = 0;       // an unsupported protocol ended the rewrite
    int32_t message_cut = 0;           // the current message runs past the block's end
    int32_t exit_status = 0;

    InputBlock input;
    OutputBlock output;
    StreamChunks streams;
    WriteBehind writer;
    Lookahead* lookahead = nullptr;  // plans and lists measured ahead, when helpers run: the block loop's
    MeasuredAhead measured_ahead;    // the same, as the layers below the block loop take it
    // Where the search for each plain name's next free number starts: the
    // run's, when the driver gives one, so that a thousand inputs on one map
    // do not each try every name the inputs before them took.
    LevelNumbers own_level_numbers;
    LevelNumbers* level_numbers = &own_level_numbers;

    // The report of the input's levels, when one is asked for; with
    // `info_only` the levels are reported and no file is written.
    InputReport* report = nullptr;
    int32_t info_only = 0;
    LevelClock level_clock;
    LevelPlayers level_players;
};

// Sets every field to its starting value.
void start_rewrite_state(RewriteState& st, const SplitSettings* options);

// The OutputBlock's length field; set for every block.
inline int32_t output_length(const RewriteState& st) {
    return read_le32_signed(st.output.bytes);
}
inline void set_output_length(RewriteState& st, int32_t length) {
    write_le32(st.output.bytes, static_cast<uint32_t>(length));
}
inline void adjust_output_length(RewriteState& st, int32_t change) {
    set_output_length(st, output_length(st) + change);
}

// At every server-data message, before any of it is written: starts the
// next level, closing the current one unless this is the first server data.
void level_boundary(RewriteState& st);

// Prints the level name of a server-data message and where it lies.
void level_report(const RewriteState& st, const uint8_t* level_name, int32_t name_length);

// Closes demo.tmp and moves it to the level's name.
void close_level_file(RewriteState& st);

// Closes and deletes demo.tmp: its blocks are dropped.
void discard_level_file(RewriteState& st);

// Writes one block, its length field and `length` message bytes, to the
// current level's demo.tmp.
void write_block(RewriteState& st, const uint8_t* messages, int32_t length);

// Once a write of the level failed, nothing more of it is produced: the
// writing thread's failure is taken over before a block is written.
inline void note_failed_writes(RewriteState& st) {
    if (writes_failed(st.writer)) st.level_file.write_failed = true;
}

// Writes `blocks` whole blocks, `size` bytes with their length fields, as
// they are to the current level's demo.tmp.
void write_block_run(RewriteState& st, const uint8_t* bytes, size_t size, int32_t blocks);

// Before a block is walked: places its OutputBlock.
void place_output_block(RewriteState& st);

// After the walk: writes the OutputBlock's messages as one block; in place
// when the block was built in the output chunk.
void write_output_block(RewriteState& st);

// Writes the blocks still held in the output chunk to demo.tmp.
void flush_level_file(RewriteState& st);

// Reads up to `count` input bytes through the input chunk; returns how many
// there were before the end of the input.
size_t read_input(RewriteState& st, DemoStream& input, uint8_t* bytes, size_t count);

// Reads the next `count` input bytes as read_input does, but leaves them
// where they lie when the input chunk holds them whole: `bytes` receives
// where they are, in the chunk or in `gathered`.
size_t read_input_in_place(RewriteState& st, DemoStream& input, uint8_t* gathered, size_t count, uint8_t*& bytes);

// Opens a fresh demo.tmp for the next level; false when it cannot be created.
bool open_level_file(RewriteState& st);

// The first free name for a level on `map_name` in the output folder that
// `prefix` names: "<map>.dm2" (the first '.' and all after it replaced), or
// the map name itself when it has no '.', then "<map>_1.dm2",
// "<map>_2.dm2", ... `number` is where the numbered names start (0 for the
// plain name). `name` has LEVEL_PATH_SIZE bytes. Returns the number used.
int make_level_file_name(const char* prefix, const char* map_name, char* name, int number = 0);

enum class LevelCommit { named, kept };


// Moves the finished level in `temp` to the first free name for `map` (see
// make_level_file_name), never replacing anything. When no name can be
// given it, the level stays in the temporary file, which the run never
// uses again: kept. `name` receives the name tried last.
LevelCommit commit_level_file(TempFile& temp, const char* prefix, const char* map, char* name,
                              LevelNumbers& numbers);

// True when anything at all exists under `name`.
bool file_exists(const char* name);

// Prints bytes as lines of 16 upper-case hexadecimal pairs, each followed by
// a blank.
void dump_block_hex(const uint8_t* bytes, int32_t length);

// Dumps the current block once: a block with many faults prints its bytes
// with the first of them only, so the console output stays linear in the
// input.
void dump_block_once(RewriteState& st);
