#include "quake2/lookahead.h"

#include "common/bytes.h"
#include "common/cores.h"
#include "common/file_system.h"
#include "common/interrupt.h"
#include "quake2/message_walker.h"
#include "quake2/rewrite_state.h"

static_assert(LOOKAHEAD_BATCH_SIZE >= LENGTH_FIELD_SIZE + MAX_BLOCK_LENGTH, "a batch holds a block of any length");

namespace {

// Tells the waiters of `ready` that something changed, under the state lock.
void announce(Lookahead& ahead, std::condition_variable& ready, bool all) {
    ahead.turns.fetch_add(1, std::memory_order_release);
    if (all) {
        ready.notify_all();
    } else {
        ready.notify_one();
    }
}

// Waits on `ready` under the state lock until `done`, polling first where
// the cores allow.
template <typename Done>
void wait_until(Lookahead& ahead, std::condition_variable& ready, std::unique_lock<std::mutex>& hold, Done done) {
    wait_polling_first(ready, hold, ahead.turns, ahead.spin, done);
}

// Follows the block chain through `size` bytes read at the batch's start,
// as the rewrite reads it: a length of 0 or less is a block with no bytes,
// a length beyond MAX_BLOCK_LENGTH ends the chain. Returns the end of the
// last whole block, at most LOOKAHEAD_BATCH_BLOCKS of them; `ended` tells
// that no block can follow it.
int64_t whole_blocks_end(const uint8_t* bytes, size_t size, bool at_file_end, bool& ended) {
    size_t pos = 0;
    ended = false;
    for (int32_t blocks = 0; blocks < LOOKAHEAD_BATCH_BLOCKS; ++blocks) {
        bool whole = size - pos >= LENGTH_FIELD_SIZE;
        if (whole) {
            int32_t length = read_le32_signed(bytes + pos);
            if (length > MAX_BLOCK_LENGTH) {
                ended = true;
                return static_cast<int64_t>(pos);
            }
            size_t block = LENGTH_FIELD_SIZE + (length > 0 ? static_cast<size_t>(length) : 0);
            whole = block <= size - pos;
            if (whole) pos += block;
        }
        if (!whole) {
            // A batch always has room for a whole block of any length; only
            // the end of the file leaves a block or a length field unfinished.
            if (at_file_end || pos == 0) ended = true;
            return static_cast<int64_t>(pos);
        }
    }
    return static_cast<int64_t>(pos);
}

struct BatchMeasure {
    LookaheadSlot* slot;
    int64_t block_offset;  // file offset of the current block's first message byte
    int32_t block_length;
};

void remember_list(void* context, int32_t pos, const EntityListEnd& list) {
    BatchMeasure& measure = *static_cast<BatchMeasure*>(context);
    LookaheadSlot& slot = *measure.slot;
    if (slot.count == LOOKAHEAD_BATCH_LISTS) return;  // the rest are measured by the rewrite
    slot.lists[slot.count++] = {measure.block_offset + pos, measure.block_length, list};
}

// Measures and plans the blocks of a batch read with `protocol` in force at
// its start; returns the protocol in force at its end.
int32_t measure_batch(LookaheadSlot& slot, int32_t protocol, bool plan_blocks) {
    BatchMeasure measure{&slot, 0, 0};
    size_t size = static_cast<size_t>(slot.end - slot.start);
    size_t pos = 0;
    while (pos < size) {
        int32_t length = read_le32_signed(slot.bytes + pos);
        pos += LENGTH_FIELD_SIZE;
        if (length <= 0) continue;
        measure.block_offset = slot.start + static_cast<int64_t>(pos);
        measure.block_length = length;
        int32_t lists_before = slot.count;
        BlockPlan plan;
        plan_block(slot.bytes + pos, length, protocol, remember_list, &measure, plan);
        if (plan_blocks && plan.plain) {
            // The rewrite takes the plan, not the lists.
            slot.count = lists_before;
            PlannedBlock& planned = slot.plans[slot.plan_count++];
            planned.plan = plan;
            planned.start = static_cast<uint32_t>(pos);
            planned.block_length = static_cast<uint32_t>(length);
        }
        pos += static_cast<size_t>(length);
    }
    return protocol;
}

// A batch can be taken for measuring: the chain goes on and the slot it
// would go into is free. The first batch is measured alone, so that the
// ones after it are read with the protocol its server data announces.
bool batch_to_take(const Lookahead& ahead) {
    return !ahead.chain_ended && (ahead.next_batch == 0 || ahead.first_batch_measured) &&
           ahead.slots[ahead.next_batch % LOOKAHEAD_SLOTS].state == SLOT_FREE;
}

// Takes the next batch of the chain, reads it and measures it, as a helper
// or, while it would otherwise wait, the rewrite. Called with both locks
// held and batch_to_take true. The state lock is let go while the batch is
// read and measured, so that the rewrite never waits for a read it does not
// need; the chain lock is let go once the batch is read, so that the next
// one can be. Returns with the state lock held.
void measure_next_batch(Lookahead& ahead, std::unique_lock<std::mutex>& chain, std::unique_lock<std::mutex>& hold) {
    uint64_t number = ahead.next_batch++;
    LookaheadSlot& slot = ahead.slots[number % LOOKAHEAD_SLOTS];
    slot.state = SLOT_MEASURING;
    slot.start = ahead.chain_offset;
    slot.count = 0;
    slot.plan_count = 0;
    // The protocol that the furthest batch measured ended with: the level
    // boundaries in between are few.
    int32_t protocol = ahead.protocol;
    hold.unlock();

    // A batch reads LOOKAHEAD_BATCH_READ bytes, and the whole slot only for
    // a first block longer than that.
    size_t want = LOOKAHEAD_BATCH_READ;
    int64_t got = read_file_at(ahead.input, slot.bytes, want, slot.start);
    if (got == static_cast<int64_t>(want)) {
        int32_t length = read_le32_signed(slot.bytes);
        if (length > 0 && length <= MAX_BLOCK_LENGTH && LENGTH_FIELD_SIZE + static_cast<size_t>(length) > want) {
            want = sizeof slot.bytes;
            got = read_file_at(ahead.input, slot.bytes, want, slot.start);
        }
    }
    bool ended = true;
    slot.end = slot.start;
    if (got > 0) {
        bool at_file_end = static_cast<size_t>(got) < want;
        slot.end = slot.start + whole_blocks_end(slot.bytes, static_cast<size_t>(got), at_file_end, ended);
    }
    ahead.chain_offset = slot.end;
    if (ended) {
        // The other helpers have nothing more to take, and the rewrite
        // may be waiting for a batch that will not come.
        hold.lock();
        ahead.chain_ended = true;
        announce(ahead, ahead.slot_freed, true);
        announce(ahead, ahead.batch_done, true);
        hold.unlock();
    }
    chain.unlock();

    int32_t end_protocol = measure_batch(slot, protocol, ahead.plan_blocks);
    hold.lock();
    slot.state = SLOT_DONE;
    if (number >= ahead.furthest_measured) {
        ahead.furthest_measured = number;
        ahead.protocol = end_protocol;
    }
    if (number == 0) {
        ahead.first_batch_measured = true;
        announce(ahead, ahead.slot_freed, true);
    }
    if (ahead.rewrite_waiting) {
        announce(ahead, ahead.batch_done, false);
    } else {
        ahead.turns.fetch_add(1, std::memory_order_release);
    }
}

void run_helper(Lookahead* ahead) {
    for (;;) {
        // One helper at a time reads the next batch; the others wait for
        // the chain lock, the one holding it for a slot to read into.
        std::unique_lock<std::mutex> chain(ahead->chain_lock);
        std::unique_lock<std::mutex> hold(ahead->lock);
        wait_until(*ahead, ahead->slot_freed, hold,
                   [ahead] { return ahead->stopping || ahead->chain_ended || batch_to_take(*ahead); });
        if (ahead->stopping || ahead->chain_ended) return;
        measure_next_batch(*ahead, chain, hold);
    }
}

// The cores this process may run on: fewer than the machine has when it is
// confined to some (taskset, a container's CPU set).


// One helper already halves the rewrite's own work, so two cores are
// enough for one; a single core would only switch between them. A small
// input gets no more helpers than it has batches.
int helpers_to_start(int64_t input_size) {
    if (!split_threads_allowed()) return 0;
    int64_t helpers = usable_cores() - 1;
    int64_t batches = input_size / static_cast<int64_t>(LOOKAHEAD_BATCH_READ) + 1;
    if (helpers > batches) helpers = batches;
    if (helpers > LOOKAHEAD_MAX_HELPERS) helpers = LOOKAHEAD_MAX_HELPERS;
    return helpers < 0 ? 0 : static_cast<int>(helpers);
}

}  // namespace

void start_lookahead(Lookahead& ahead, FILE* input, int64_t size) {
    ahead.running = false;
    ahead.current = nullptr;
    ahead.cursor = 0;
    ahead.plan_cursor = 0;
    ahead.lists_recalled = 0;
    ahead.lists_measured = 0;
    ahead.blocks_in_runs = 0;
    if (input == nullptr) return;
    int helpers = helpers_to_start(size);
    if (helpers == 0) return;
    ahead.input = input;
    ahead.stopping = false;
    ahead.chain_ended = false;
    ahead.chain_offset = 0;
    ahead.next_batch = 0;
    ahead.rewrite_batch = 0;
    ahead.rewrite_waiting = false;
    ahead.protocol = OLDEST_PROTOCOL;  // the rewrite's, before any server data
    ahead.first_batch_measured = false;
    ahead.furthest_measured = 0;
    for (LookaheadSlot& slot : ahead.slots) slot.state = SLOT_FREE;
    ahead.helper_count = 0;
    // The rewrite, the writer and the helpers, each on a core of its own.
    ahead.spin = usable_cores() >= helpers + 2;
    for (int i = 0; i < helpers; ++i) {
        try {
            ahead.helpers[ahead.helper_count] = std::thread(run_helper, &ahead);
            ++ahead.helper_count;
        } catch (...) {
            break;  // no more threads to be had: go on with those there are
        }
    }
    ahead.running = ahead.helper_count > 0;
}

void (*lookahead_stopping_hook)(const Lookahead& ahead) = nullptr;

void stop_lookahead(Lookahead& ahead) {
    if (lookahead_stopping_hook != nullptr) lookahead_stopping_hook(ahead);
    if (ahead.helper_count > 0) {
        {
            std::lock_guard<std::mutex> hold(ahead.lock);
            ahead.stopping = true;
            announce(ahead, ahead.slot_freed, true);
        }
        for (int i = 0; i < ahead.helper_count; ++i) ahead.helpers[i].join();
        ahead.helper_count = 0;
    }
    ahead.running = false;
    ahead.current = nullptr;
}

bool take_lookahead_batch(Lookahead& ahead, uint8_t*& bytes, size_t& size, int64_t& resume_offset) {
    if (!ahead.running) return false;
    std::unique_lock<std::mutex> hold(ahead.lock);
    if (ahead.current != nullptr) {
        // Done with it: its slot may take a batch further on.
        ahead.current->state = SLOT_FREE;
        ahead.current = nullptr;
        ++ahead.rewrite_batch;
        announce(ahead, ahead.slot_freed, false);
    }
    LookaheadSlot& next = ahead.slots[ahead.rewrite_batch % LOOKAHEAD_SLOTS];
    for (;;) {
        if (next.state == SLOT_DONE || (ahead.chain_ended && ahead.rewrite_batch >= ahead.next_batch)) break;
        if (batch_to_take(ahead)) {
            // Rather than wait for the helpers, measure a batch as they do:
            // the one needed next, or one further on; unless a helper is
            // reading one now.
            std::unique_lock<std::mutex> chain(ahead.chain_lock, std::try_to_lock);
            if (chain.owns_lock()) {
                measure_next_batch(ahead, chain, hold);
                continue;
            }
        }
        ahead.rewrite_waiting = true;
        uint64_t seen = ahead.turns.load(std::memory_order_relaxed);
        wait_until(ahead, ahead.batch_done, hold, [&ahead, seen] {
            return ahead.turns.load(std::memory_order_relaxed) != seen || ahead.stopping;
        });
        ahead.rewrite_waiting = false;
    }
    if (next.state != SLOT_DONE || next.end == next.start) {
        // The chain of whole blocks ends here.
        resume_offset = ahead.chain_offset;
        ahead.running = false;
        return false;
    }
    ahead.current = &next;
    ahead.cursor = 0;
    ahead.plan_cursor = 0;
    bytes = next.bytes;
    size = static_cast<size_t>(next.end - next.start);
    return true;
}

bool recall_list(Lookahead& ahead, int64_t offset, int32_t block_length, EntityListEnd& list) {
    const LookaheadSlot* slot = ahead.current;
    if (slot == nullptr) return false;
    while (ahead.cursor < slot->count && slot->lists[ahead.cursor].offset < offset) ++ahead.cursor;
    if (ahead.cursor == slot->count) return false;
    const RememberedList& remembered = slot->lists[ahead.cursor];
    if (remembered.offset != offset || remembered.block_length != block_length) return false;
    ++ahead.cursor;
    list = remembered.list;
    return true;
}

bool recall_plain_block(Lookahead& ahead, int64_t offset, int32_t block_length, int32_t protocol, BlockPlan& plan) {
    const LookaheadSlot* slot = ahead.current;
    if (slot == nullptr) return false;
    int32_t cursor = ahead.plan_cursor;
    while (cursor < slot->plan_count && slot->start + slot->plans[cursor].start < offset) ++cursor;
    ahead.plan_cursor = cursor;
    if (cursor == slot->plan_count) return false;
    const PlannedBlock& planned = slot->plans[cursor];
    if (slot->start + planned.start != offset || static_cast<int32_t>(planned.block_length) != block_length ||
        !same_layouts(planned.plan.protocol, protocol)) {
        return false;
    }
    ahead.plan_cursor = cursor + 1;
    plan = planned.plan;
    return true;
}

namespace {

bool take_batch_of(void* context, uint8_t*& bytes, size_t& size, int64_t& resume_offset) {
    return take_lookahead_batch(*static_cast<Lookahead*>(context), bytes, size, resume_offset);
}

bool recall_and_count_list(void* context, int64_t offset, int32_t block_length, EntityListEnd& list) {
    Lookahead& ahead = *static_cast<Lookahead*>(context);
    bool recalled = recall_list(ahead, offset, block_length, list);
    ++(recalled ? ahead.lists_recalled : ahead.lists_measured);
    return recalled;
}

}  // namespace

MeasuredAhead measured_ahead_of(Lookahead& ahead) {
    MeasuredAhead calls;
    calls.context = &ahead;
    calls.take_batch = take_batch_of;
    calls.recall_list = recall_and_count_list;
    return calls;
}
