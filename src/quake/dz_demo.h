// Quake demos re-coded by dzip, rebuilt into the demo's own bytes.
//
// The re-coded stream holds the demo's first line (the CD track and its
// newline, at most 12 bytes) as it stands, then one unit per block:
//   - 0xFF, a 32-bit length and that many of the demo's bytes as they
//     stand (what follows a block the encoder could not re-code: protocol
//     999, an unknown message);
//   - otherwise a byte of flags saying which view angles changed, a 32-bit
//     difference for each, the block's messages and a zero byte.
// Most messages come as they stand. Time comes as a 16- or 32-bit step;
// client data, sounds, baselines and entity updates come as differences
// from the state before, codes of their own (0x30-0x37 the frame's entity
// updates, 0x40-0x4F client data, 0x38-0x3F and 0x60-0x7F sounds), and the
// decoder keeps that state: every entity's baseline, last and current
// values, and the player's client data. Entity updates are rebuilt for
// every entity the frame holds, in entity order, as the engine wrote them.
//
// Every field is read through one bounded reader and written through one
// bounded writer: a stream that runs past its unit or would rebuild a block
// larger than the decoder's buffer is damage, never a read or write past
// either. The state of the entities is kept a page of 256 at a time, a page
// made when a message first touches one of its entities, so that a demo of
// a few hundred entities costs a few hundred of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/dz_archive.h"

struct DzDemoState;

DzDemoState* new_dz_demo_state();
void free_dz_demo_state(DzDemoState* state);
// Back to the state at the start of a demo.
void reset_dz_demo_state(DzDemoState& state);

// Rebuilds the unit at the start of `in` (`available` bytes of the stream,
// all that is left when `at_end`) into `out`: `consumed` stream bytes give
// `produced` demo bytes. Damaged with `problem` said when the unit is not
// whole within `available` or cannot be rebuilt.
DzUnit decode_dz_demo_unit(DzDemoState& state, const uint8_t* in, size_t available, bool at_end, uint8_t* out,
                           size_t out_capacity, size_t& consumed, size_t& produced, const char*& problem);

// The decoder as the archive reader takes it.
extern const DzDemoDecoder QUAKE_DZ_DEMO_DECODER;
