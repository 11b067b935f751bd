#include "quake2/listing.h"
bool dump_quake2_demo(DemoInput&, ListingWriter&) { return false; }
void build_quake2_demo(ListingReader&, DemoOutput&, ListingFaults&) {}
