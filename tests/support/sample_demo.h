// The two-level Quake demo shipped as samples/two_levels.dem: each level
// opened by the engine's version print and a whole server info, then a
// few blocks of clock messages, so that every message in it reads as the
// game's own.
#pragma once

#include "byte_builder.h"
#include "quake_messages_builder.h"

namespace sample_detail {

inline void sample_level(ByteBuilder& demo, const std::string& title, const std::string& map, int play_blocks) {
    const qmsg::Dialect id{"15", 15, 0, 2, 1};
    quake_fixture::block(demo, qmsg::concat({quake_fixture::version_print(),
                                             qmsg::server_info(id, title, {"maps/" + map + ".bsp", "progs/player.mdl"},
                                                               {"weapons/r_exp3.wav"})}));
    for (int i = 1; i <= play_blocks; ++i) {
        quake_fixture::block(demo, qmsg::concat({qmsg::time(0.1f * static_cast<float>(i)), qmsg::bare(1)}));
    }
}

}  // namespace sample_detail

inline Bytes two_level_sample_demo() {
    ByteBuilder demo;
    demo.chars("-1\n");
    sample_detail::sample_level(demo, "The Slipgate Complex", "e1m1", 6);
    sample_detail::sample_level(demo, "Castle of the Damned", "e1m2", 4);
    return demo.bytes;
}
