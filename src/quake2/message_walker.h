// The Quake 2 server messages of a block, walked one by one.
//
// A block carries messages back to back with no length or separator: each
// is a code byte and a payload whose size follows from the code and the
// payload's own fields, so the walk must know every message's layout.
#pragma once

#include <cstdint>

#include "quake2/entity_delta.h"
#include "quake2/protocol.h"
#include "quake2/rewrite_state.h"
#include "quake2/rules.h"
#include "quake2/temp_entity_layouts.h"

// Payload bytes after the type byte of a temp entity; -1 for a type the
// game does not know. Type 40 (steam) carries 4 more unless its first two
// payload bytes are FF FF (see temp_entity_layouts.h).
int32_t temp_entity_payload(uint8_t type);

// The one description of the message layouts: where the message whose code
// byte is at `pos`, in a block of `length` bytes, ends. The result is the
// position after it; past `length` when the block cuts it off (bytes past
// the end read as 0, so a cut message measures as the walk copies it).
// `protocol` is the one in force: a protocol 26 frame is a byte shorter. A
// byte that is no message code (0, above 20) is one byte long; a temp entity
// of a type the game does not know ends after its type byte, where the walk
// goes on; a packet-entities list is measured with its bad entity numbers
// ignored.
int32_t message_end(const uint8_t* bytes, int32_t length, int32_t pos, int32_t protocol);

// Walks every message of the InputBlock's `block_length` bytes and writes
// its rewritten form into the OutputBlock from `write_pos` on, keeping the
// length field by the length-field rule. Stops early only when a server
// data message of an unsupported protocol ends the rewrite.
void walk_block(RewriteState& st);

// What the rewrite needs of a block that the rules can only touch in a few
// known places: every message in it lies whole in the block, is a message
// the rules leave as it is (a config string that names no map among
// them), a frame, a player-info message or a
// packet-entities list with no entity number the game rejects, there is
// at most one frame and one player-info message, and the block is at most
// PLAIN_BLOCK_MAX bytes long. Such a block is `plain`: the rewrite applies
// the frame rules at `frame_pos`, and with the level timer the stat 13
// rules at `player_pos`, and copies the rest as it is. Positions are kept
// in 16 bits: the helpers hold a plan for every block of their batches.
constexpr int32_t PLAIN_BLOCK_MAX = INT16_MAX;

struct BlockPlan {
    int32_t server_frame = 0;   // the frame's number
    int16_t frame_pos = -1;     // the frame's code byte; -1 when there is none
    int16_t player_pos = -1;    // the player-info message's code byte; -1 when there is none
    int16_t stat13_pos = -1;    // the player info's value of stat 13; -1 when it carries none
    int16_t entities_end = 0;   // the end mark of the last code 18 list, as the walk notes it; 0 for none
    bool plain = false;
    bool no_stats = false;      // the player info's stats mask is 0: the timer may add stat 13 to it
    int16_t protocol = 0;       // the protocol in force when the block began
};
// True when the level timer may still add stat 13 to the plain block's
// player info, which makes the block longer.
inline bool plain_block_may_grow(const RewriteState& st, const BlockPlan& plan) {
    return plan.player_pos >= 0 && plan.no_stats && st.level.stat_patch && timer_on(st);
}

// The frame and stat 13 rules of a plain block that does not grow, applied
// to the InputBlock in place: it is then written as it stands.
void apply_plain_block_rules(RewriteState& st, const BlockPlan& plan);

// Rewrites a plain block (see BlockPlan) as walk_block would, without
// walking its messages.
void rewrite_plain_block(RewriteState& st, const BlockPlan& plan);

// Called for each packet-entities list that find_entity_lists measures:
// `pos` is its code byte's position in the block.
using EntityListFound = void (*)(void* context, int32_t pos, const EntityListEnd& list);

// Finds and measures the packet-entities lists of a block of `length`
// bytes by the same layouts as walk_block, without writing anything; the
// lists with entity numbers the game rejects are not passed on. `protocol`
// is the protocol in force when the block begins; server data in the block
// changes it. Stops at server data of a protocol the rewrite refuses.
void find_entity_lists(const uint8_t* bytes, int32_t length, int32_t& protocol, EntityListFound found,
                       void* context);

// find_entity_lists, which also tells whether the block is plain, and where
// its frame and player-info messages lie (see BlockPlan).
void plan_block(const uint8_t* bytes, int32_t length, int32_t& protocol, EntityListFound found, void* context,
                BlockPlan& plan);
