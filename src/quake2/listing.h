// A Quake 2 demo (.dm2) as a listing and back: every block and every server
// message decoded into named fields, entity and player-state deltas as the
// fields their bits announce (from the tables of delta_layouts.h), and a
// listing encoded back into the demo's bytes. See doc/listing.md.
//
//   dorvanel-listing 1 quake2
//   block offset=0
//   svc_serverdata protocol=34 servercount=1 attractloop=1 gamedir="" playernum=0 levelname="The Edge"
//   svc_configstring index=33 text="maps/q2dm1.bsp"
//   svc_frame serverframe=12 deltaframe=11 suppresscount=0 areabits=ff
//   svc_playerinfo origin=-312,400,24 stat13=5
//   svc_packetentities
//   entity number=5 origin1=12.5 origin2=-8
//   end
//   endblock offset=2048
//
// A block's length is that of its messages unless the listing gives one
// (the dump does where the input ends inside the block). The length field
// of -1 that ends a recording is `endblock`. What does not decode is `raw`:
// a byte that is no message code, a message its block cuts off, every
// message after server data of a protocol other than 26 to 34, and after
// `tail` the bytes after the last whole block.
#pragma once

#include "common/listing_text.h"

constexpr const char* QUAKE2_LISTING_GAME = "quake2";

// Writes the listing of the demo `input` to `out`, the first line
// included. Every input gives a listing; false only when reading or
// writing failed.
bool dump_quake2_demo(DemoInput& input, ListingWriter& out);

// Encodes the listing lines after the first from `reader` into `out`.
// Each fault goes to `faults`; the demo is good only when there are none.
void build_quake2_demo(ListingReader& reader, DemoOutput& out, ListingFaults& faults);

// Where the listing's decoder ends the message whose code byte is at `pos`
// of the `length` bytes of a block, read in `protocol`: the position after
// it, or after the bytes it shows raw when it is no message (a code of none,
// a temp entity of no known type); -1 when the block cuts the message off,
// -2 for server data of a protocol these layouts do not describe.
// The rewrite measures messages by message_end (message_walker.h); tests and
// the fuzz target hold the two to the same ends.
int64_t quake2_listing_message_end(const uint8_t* bytes, size_t length, size_t pos, int32_t protocol);
