// Entity lists measured ahead of the rewrite.
//
// Measuring packet-entities lists is most of the rewriter's work: every
// entity delta must be sized to find the next, one after the other. Helper
// threads therefore read the input ahead of the rewrite (with positioned
// reads of their own, in batches of whole blocks), find each block's lists
// by the message layouts, and measure them; the rewrite, reaching a list,
// takes the measure from them instead of doing it again. They also plan each
// block (see BlockPlan): for a plain block, nearly every block of a
// recording, the rewrite applies the rules at the places the plan names and
// copies the block whole, without walking its messages. The rewrite reads
// its input from the same batches, in order, and from the file itself only
// after the last: where the chain of whole blocks ends (the end of the
// file, a cut block, a length beyond any block).
//
// What the helpers give is keyed by the list's place in the file and the
// length of its block (a plan also by the protocol it was read with), and a
// list is measured by the same code either way;
// a list the helpers did not find (where they took a message for another,
// say, or read a protocol the rewrite had not reached) is just measured by
// the rewrite. The output never depends on the helpers, only the speed.
// Lists holding an entity number the game rejects are left to the rewrite,
// which prints them.
//
// Helpers run only for a regular input file, on a POSIX system, and when
// the machine has cores to spare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "quake2/entity_delta.h"
#include "quake2/message_walker.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/spin_wait.h"

// Batches are small and many, so that the helpers stay well ahead of the
// rewrite without its waiting on them; one still holds a block of any length.
// A batch ends after LOOKAHEAD_BATCH_BLOCKS blocks, so that every plain
// block in it has a plan: recordings are mostly blocks of 60 to 100 bytes,
// and the plans of seven batches in flight are memory the split holds.
constexpr size_t LOOKAHEAD_BATCH_SIZE = 72 * 1024;
// What a batch reads, unless its first block is longer: the pages of a
// slot past it are then never touched.
constexpr size_t LOOKAHEAD_BATCH_READ = 56 * 1024;
static_assert(LOOKAHEAD_BATCH_READ <= LOOKAHEAD_BATCH_SIZE);
constexpr int32_t LOOKAHEAD_BATCH_BLOCKS = 1024;
constexpr int32_t LOOKAHEAD_BATCH_LISTS = 1536;
constexpr int32_t LOOKAHEAD_BATCH_PLANS = LOOKAHEAD_BATCH_BLOCKS;
static_assert(LOOKAHEAD_BATCH_PLANS >= LOOKAHEAD_BATCH_BLOCKS, "a batch has a plan for each of its blocks");
constexpr int LOOKAHEAD_MAX_HELPERS = 4;
// A batch for each helper to measure, the one the rewrite is in and two
// measured ahead of it. (With one ahead, 100 KiB less, the split of small
// blocks was a sixth slower.)
constexpr int LOOKAHEAD_SLOTS = LOOKAHEAD_MAX_HELPERS + 3;

struct RememberedList {
    int64_t offset;        // file offset of the list's code byte
    int32_t block_length;  // length of the block it lies in
    EntityListEnd list;    // positions within that block
};

// A plain block (see BlockPlan), in 20 bytes.
struct PlannedBlock {
    BlockPlan plan;
    uint32_t start : 17;         // batch position of the block's first message byte
    uint32_t block_length : 15;  // at most PLAIN_BLOCK_MAX
};
static_assert(LOOKAHEAD_BATCH_SIZE < (size_t{1} << 17) && PLAIN_BLOCK_MAX < (1 << 15));
static_assert(sizeof(PlannedBlock) == 20);

enum LookaheadSlotState : int { SLOT_FREE = 0, SLOT_MEASURING = 1, SLOT_DONE = 2 };

// One batch: whole blocks read from `start` (a length field) to `end`.
struct LookaheadSlot {
    int state = SLOT_FREE;
    int64_t start = 0;
    int64_t end = 0;
    int32_t count = 0;  // lists remembered
    int32_t plan_count = 0;  // plain blocks planned
    RememberedList lists[LOOKAHEAD_BATCH_LISTS];
    PlannedBlock plans[LOOKAHEAD_BATCH_PLANS];
    uint8_t bytes[LOOKAHEAD_BATCH_SIZE];
};

struct Lookahead {
    bool running = false;
    // Plain blocks are planned (see BlockPlan), and the rewrite takes their
    // plans instead of their lists; set before the start. A report walks
    // every block and takes every list.
    bool plan_blocks = true;
    // The state lock guards the slots' states and the fields below; the
    // chain lock is held by whoever reads the next batch, which starts
    // where the one before ended, and guards `chain_offset`. Whoever holds
    // both took the chain lock first.
    std::mutex lock;
    std::mutex chain_lock;
    std::condition_variable slot_freed;  // helpers wait here for a slot to fill
    std::condition_variable batch_done;  // the rewrite waits here for its batch
    // Raised with every notification of either, and with a batch measured
    // while the rewrite does not wait (see spin_wait.h); `spin` says whether
    // waits poll it before they sleep.
    std::atomic<uint64_t> turns{0};
    bool spin = false;
    std::thread helpers[LOOKAHEAD_MAX_HELPERS];
    int helper_count = 0;
    FILE* input = nullptr;  // a regular file, read with read_file_at
    bool stopping = false;
    bool chain_ended = false;     // no batch comes after those taken
    int64_t chain_offset = 0;     // where the next batch starts
    uint64_t next_batch = 0;      // number of the next batch a helper takes; changed under both locks
    uint64_t rewrite_batch = 0;   // number of the batch the rewrite uses or waits for
    bool rewrite_waiting = false;
    int32_t protocol = 0;            // the protocol batches are read with, for their frames
    bool first_batch_measured = false;
    uint64_t furthest_measured = 0;  // the number of the furthest batch measured
    LookaheadSlot slots[LOOKAHEAD_SLOTS];
    // The rewrite's side: the batch it is in, how far it has looked, and
    // how many lists it took from the helpers or had to measure itself.
    LookaheadSlot* current = nullptr;
    int32_t cursor = 0;
    int32_t plan_cursor = 0;
    int64_t lists_recalled = 0;
    int64_t lists_measured = 0;
    int64_t blocks_in_runs = 0;  // plain blocks written in runs, as they came
};

// Starts the helpers on `input`, a regular file of `size` bytes, or nullptr;
// without them (`running` false) the rewrite
// measures every list itself.
void start_lookahead(Lookahead& ahead, FILE* input, int64_t size);

// Stops the helpers. Safe to call when none runs.
void stop_lookahead(Lookahead& ahead);

// Set by tests alone: called by stop_lookahead, before anything is
// stopped, so that a test can see whether a split took its lists from the
// helpers (`lists_recalled`) or had to measure them itself.
extern void (*lookahead_stopping_hook)(const Lookahead& ahead);

// Hands the rewrite the next batch of input bytes, once measured, and lets
// the helpers reuse the one before; while the next is not measured yet, the
// rewrite measures a batch itself. The rewrite may change the bytes it is
// handed (the rules patch a few in place); the helpers are done with them.
// False when the helpers have no more: the input goes on from
// `resume_offset`, which the rewrite then reads itself.
bool take_lookahead_batch(Lookahead& ahead, uint8_t*& bytes, size_t& size, int64_t& resume_offset);

// The plan of the plain block whose first message byte is at `offset`, of
// `block_length` bytes, read with `protocol` in force; false when the helpers
// have none for it (it was not plain, or they read it with a protocol of
// other layouts).
bool recall_plain_block(Lookahead& ahead, int64_t offset, int32_t block_length, int32_t protocol, BlockPlan& plan);

// The measure of the list whose code byte is at `offset`, in a block of
// `block_length` bytes; false when the helpers have none for it.
bool recall_list(Lookahead& ahead, int64_t offset, int32_t block_length, EntityListEnd& list);

// The batches and list measures of `ahead` as the layers below the block
// loop take them (rewrite_state.h); each list recalled or not is counted in
// `lists_recalled` or `lists_measured`.
MeasuredAhead measured_ahead_of(Lookahead& ahead);
