// The two-level Quake demo shipped as samples/two_levels.dem.
#pragma once

#include "byte_builder.h"

inline Bytes two_level_sample_demo() {
    ByteBuilder demo;
    demo.chars("-1\n");
    quake_fixture::level(demo, "The Slipgate Complex", "maps/e1m1.bsp", 6);
    quake_fixture::level(demo, "Castle of the Damned", "maps/e1m2.bsp", 4);
    return demo.bytes;
}
