// A Quake demo (.dem) as a listing and back: every block and every server
// message decoded into named fields by the layouts of quake_layouts.h, and a
// listing encoded back into the demo's bytes. See doc/listing.md.
//
//   dorvanel-listing 1 quake
//   header "-1\n"
//   block offset=3 angles=0,0,0
//   svc_print text="VERSION 1.09 SERVER (13781 CRC)\n"
//   svc_serverinfo protocol=15 maxclients=1 gametype=0 levelname="the Slipgate Complex" models=... sounds=...
//   update entity=1 origin1=480 origin2=-352
//   tail offset=1234
//   raw 0a0b0c
//
// The header is the CD-track line the demo opens with, up to and including
// its first newline. A block's length is that of its messages unless the
// listing gives one (the dump does where the input ends inside the block).
// What does not decode is `raw`: the rest of a block after an unknown
// message or one its block cuts off, and after `tail` the bytes after the
// last whole block (a damaged length, or the input's end inside a block
// header).
#pragma once

#include "common/listing_text.h"

// The game's name on a listing's first line.
constexpr const char* QUAKE_LISTING_GAME = "quake";

// Writes the listing of the demo `input` to `out`, the first line
// included. Every input gives a listing; false only when reading failed.
bool dump_quake_demo(DemoInput& input, ListingWriter& out);

// Encodes the listing lines after the first from `reader` into `out`.
// Each fault goes to `faults`; the demo is good only when there are none.
void build_quake_demo(ListingReader& reader, DemoOutput& out, ListingFaults& faults);

// How many of the `length` message bytes of a block the listing decodes,
// read from the protocol `protocol` with `flags`: `length` when it decodes
// them all, otherwise the offset of the message it shows raw from. The
// splitter's walk (quake_messages.h) must stop at the same message; tests
// and the fuzz target hold the two to it.
size_t quake_listing_decoded_length(const uint8_t* messages, size_t length, int32_t protocol, uint32_t flags);
